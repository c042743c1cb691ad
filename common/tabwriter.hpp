#pragma once

// The column aligner of the listings: text whose cells end in tabs is written with every column
// as wide as its widest cell (counted in characters) plus the padding, and never narrower than
// the minimum width. A column runs over consecutive lines that have a cell in it; the text after
// a line's last tab belongs to no column. What is held is written out at a line without tabs and
// on Flush.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zx {

// Characters, not bytes: continuation bytes of UTF-8 do not count.
std::size_t characters(std::string_view s);

class TabWriter {
 public:
  TabWriter(std::ostream& out, std::size_t minWidth, std::size_t tabWidth, std::size_t padding, char padChar = ' ');
  ~TabWriter() = default;
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  void Write(std::string_view text);
  // Writes out whatever is held, the unfinished line included.
  void Flush();

 private:
  struct cell {
    std::string text;
    std::size_t width = 0;  // in characters
  };
  using line = std::vector<cell>;

  void terminateCell();
  std::size_t format(std::size_t line0, std::size_t line1);
  void writeLines(std::size_t line0, std::size_t line1);
  void writePadding(std::size_t textWidth, std::size_t cellWidth);

  std::ostream& out_;
  std::size_t minWidth_;
  std::size_t tabWidth_;
  std::size_t padding_;
  char padChar_;
  std::vector<line> lines_{line{}};
  std::string cell_;
  std::vector<std::size_t> widths_;
};

}  // namespace zx
