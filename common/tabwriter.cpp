#include "common/tabwriter.hpp"

#include <algorithm>

namespace zx {
// Characters, not bytes: continuation bytes of UTF-8 do not count.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

TabWriter::TabWriter(std::ostream& out, std::size_t minWidth, std::size_t tabWidth, std::size_t padding, char padChar)
    : out_(out), minWidth_(minWidth), tabWidth_(tabWidth), padding_(padding), padChar_(padChar) {}

void TabWriter::terminateCell() {
  lines_.back().push_back(cell{cell_, characters(cell_)});
  cell_.clear();
}

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      terminateCell();
    } else if (c == '\n') {
      terminateCell();
      const bool noTabs = lines_.back().size() == 1;
      lines_.emplace_back();
      // A line without tabs bears on no column below it: everything so far can go out.
      if (noTabs) Flush();
    } else {
      cell_.push_back(c);
    }
  }
}

void TabWriter::Flush() {
  if (!cell_.empty()) terminateCell();
  format(0, lines_.size());
  // The line being written stays, empty, unless it was finished.
  lines_.assign(1, line{});
  out_.flush();
}

void TabWriter::writePadding(std::size_t textWidth, std::size_t cellWidth) {
  if (padChar_ == '\t') {
    // Tabs up to the cell width rounded up to a multiple of the tab width.
    if (tabWidth_ == 0) return;
    const std::size_t rounded = (cellWidth + tabWidth_ - 1) / tabWidth_ * tabWidth_;
    out_ << std::string((rounded - textWidth + tabWidth_ - 1) / tabWidth_, '\t');
    return;
  }
  out_ << std::string(cellWidth - textWidth, padChar_);
}

void TabWriter::writeLines(std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& cells = lines_[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      out_ << cells[j].text;
      if (j < widths_.size()) writePadding(cells[j].width, widths_[j]);
    }
    // The last line held is the unfinished one: no line end of its own.
    if (i + 1 < lines_.size()) out_ << '\n';
  }
}

std::size_t TabWriter::format(std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    // A block of this column begins here: what comes before it is written as it is.
    writeLines(line0, i);
    line0 = i;
    std::size_t width = minWidth_;
    for (; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) break;
      width = std::max(width, lines_[i][column].width + padding_);
    }
    widths_.push_back(width);
    format(line0, i);
    widths_.pop_back();
    line0 = i;
    if (i == line1) break;
  }
  writeLines(line0, line1);
  return line1;
}

}  // namespace zx
