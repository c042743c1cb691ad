/*
 * Runs tables of path texts through the winpath functions and compares the exact results, so
 * separators, letter case and trailing backslashes all count. The tables for clean() and join()
 * carry the basic rules, on which the tables for dir, comparison and relative paths then depend.
 * The last test covers single names, where nothing is cleaned and the reason for a refusal is
 * compared as text.
 */
#include "common/winpath.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <vector>

namespace {

namespace wp = zx::winpath;

// An input and the exact text expected for it.
struct Pair {
  const char* in;
  const char* want;
};

TEST(WinPath, Clean) {
  // In "c:abc\..\..\.\.\..\def" the first ".." removes "abc" and the other two have nothing left
  // to remove, so they stay: the drive has no root to stop them. With "c:\..\abc" the root does,
  // and the ".." is dropped.
  const Pair cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", R"(abc\def)"},
      {".", "."},
      {"..", ".."},
      {"../../abc", R"(..\..\abc)"},
      {"/abc", R"(\abc)"},
      {"/", R"(\)"},
      {"abc/", "abc"},
      {R"(abc\\def//ghi)", R"(abc\def\ghi)"},
      {"abc/./def", R"(abc\def)"},
      {"/./abc/def", R"(\abc\def)"},
      {"abc/def/ghi/../jkl", R"(abc\def\jkl)"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", R"(\)"},
      {"abc/def/../../../ghi/jkl/../../../mno", R"(..\..\mno)"},
      {"c:", "c:."},
      {R"(c:\)", R"(c:\)"},
      {R"(c:\abc\def\..\..)", R"(c:\)"},
      {R"(c:\..\abc)", R"(c:\abc)"},
      {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
      {"C:/Users//Ann/./Documents/", R"(C:\Users\Ann\Documents)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {"//host/share/foo/../../baz", R"(\\host\share\baz)"},  // ".." stops at the share
      {R"(\\i\..\c$)", R"(\c$)"},  // not a share: ".." right after the server
      {"c:/abc/../../def/", R"(c:\def)"},
      {"c:abc/../../x/..", R"(c:..)"},
      {"//host/share/", R"(\\host\share\)"},
      {"//host/share/a/./b//", R"(\\host\share\a\b)"},
  };
  // Prints the input on failure, since the expected text alone does not identify the row.
  for (const auto& c : cases) EXPECT_EQ(wp::clean(c.in), c.want) << c.in;
}

TEST(WinPath, Join) {
  struct Case {
    std::vector<std::string> parts;
    const char* want;
  };
  // The drive rows show that no separator is added after a colon, so only an element that brings
  // its own makes the path absolute. In the last row the raw text is "a\..\..\b": one ".." cancels
  // "a" and the other stays.
  const Case cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"a", "b"}, R"(a\b)"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a/b"}, R"(\a\b)"},
      {{R"(C:\Windows\)", "System32"}, R"(C:\Windows\System32)"},
      {{R"(C:\Windows\)", ""}, R"(C:\Windows)"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", R"(\a)"}, R"(C:\a)"},
      {{"C:a", "b"}, R"(C:a\b)"},
      {{R"(\\host\share)", "foo"}, R"(\\host\share\foo)"},
      {{"//host/share", "foo/bar"}, R"(\\host\share\foo\bar)"},
      {{R"(\)", R"(\\a)"}, R"(\a)"},  // separators of later parts never make a share
      {{R"(\\)", "host", "share"}, R"(\\host\share)"},
      {{"a", R"(..\..\b)"}, R"(..\b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(wp::join(c.parts), c.want) << c.want;
  // The braced list selects the string_view overload; the vectors above go through the span one.
  EXPECT_EQ(wp::join({R"(C:\Users)", "Ann", "file.txt"}), R"(C:\Users\Ann\file.txt)");
}

TEST(WinPath, SplitBaseDirExt) {
  // One row holds the results of four functions for the same path, which makes their differences
  // visible side by side.
  struct Case {
    const char* path;
    const char* split_dir;
    const char* split_file;
    const char* base;
    const char* dir;
    const char* ext;
  };
  // split() keeps the separators as written and the trailing one with them, while dir() cleans:
  // "a/b/c.x" gives "a/b/" and "a\b". A bare share is its own dir without a trailing backslash,
  // but for an element directly in the share the root backslash stays.
  const Case cases[] = {
      {"", "", "", ".", ".", ""},
      {"abc", "", "abc", "abc", ".", ""},
      {"a/b/c.x", "a/b/", "c.x", "c.x", R"(a\b)", ".x"},
      {"a/b/.x", "a/b/", ".x", ".x", R"(a\b)", ".x"},
      {"a.dir/b", "a.dir/", "b", "b", "a.dir", ""},
      {R"(a.dir\b)", R"(a.dir\)", "b", "b", "a.dir", ""},
      {"x/", "x/", "", "x", "x", ""},
      {"/", "/", "", R"(\)", R"(\)", ""},
      {"c:", "c:", "", R"(\)", "c:.", ""},
      {R"(c:\)", R"(c:\)", "", R"(\)", R"(c:\)", ""},
      {R"(c:\a\b.pb.go)", R"(c:\a\)", "b.pb.go", "b.pb.go", R"(c:\a)", ".go"},
      {R"(c:a\b)", R"(c:a\)", "b", "b", "c:a", ""},
      {R"(\\host\share)", R"(\\host\share)", "", R"(\)", R"(\\host\share)", ""},
      {R"(\\host\share\a)", R"(\\host\share\)", "a", "a", R"(\\host\share\)", ""},
      {"//host/share/a/b", "//host/share/a/", "b", "b", R"(\\host\share\a)", ""},
  };
  for (const auto& c : cases) {
    const auto s = wp::split(c.path);
    EXPECT_EQ(s.dir, c.split_dir) << c.path;
    EXPECT_EQ(s.file, c.split_file) << c.path;
    // base() gives a backslash for "c:" just as for "c:\", because nothing is left in either once
    // the volume is removed.
    EXPECT_EQ(wp::base(c.path), c.base) << c.path;
    EXPECT_EQ(wp::dir(c.path), c.dir) << c.path;
    EXPECT_EQ(wp::ext(c.path), c.ext) << c.path;
  }
}

// Volume and absoluteness share a table because is_abs() is decided from the volume: without one a
// path is never absolute, and a drive needs a separator after it as well.
TEST(WinPath, VolumeNameAndIsAbs) {
  struct Case {
    const char* path;
    const char* volume;
    bool abs;
  };
  // Near misses of a share have no volume: a missing share name, a doubled separator before it, or
  // three separators in front. The volume comes back as written, so "//host/share" keeps its
  // forward slashes.
  const Case cases[] = {
      {"", "", false},
      {"c:", "c:", false},
      {"c:a\\b", "c:", false},
      {"C:\\", "C:", true},
      {"c:/a/b", "c:", true},
      {"2:\\x", "", false},
      {"\\", "", false},
      {"\\Windows", "", false},
      {"/", "", false},
      {"\\\\host", "", false},
      {"\\\\host\\", "", false},
      {"\\\\host\\\\share", "", false},
      {"\\\\\\host\\share", "", false},
      {"\\\\host\\share", "\\\\host\\share", true},
      {"//host/share/foo", "//host/share", true},
      {"\\\\host\\share\\foo\\bar", "\\\\host\\share", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wp::volume_name(c.path), c.volume) << c.path;
    EXPECT_EQ(wp::is_abs(c.path), c.abs) << c.path;
  }
}

TEST(WinPath, CaseInsensitiveComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool has_prefix;  // a lies in or under b
  };
  // Both paths are cleaned before they are compared, so "C:\a\..\b\c" counts as lying under "C:\B"
  // and a trailing slash makes no difference. has_prefix is one-way: "C:\Users" does not lie under
  // "C:\Users\Ann".
  const Case cases[] = {
      {R"(C:\Users\Ann)", "c:/users/ann/", true, true},
      {R"(C:\Users\Ann\Docs)", R"(c:\USERS\ann)", false, true},
      {R"(C:\Users\Annabel)", R"(C:\Users\Ann)", false, false},
      {R"(C:\Users)", R"(C:\Users\Ann)", false, false},
      {R"(C:\x)", R"(c:\)", false, true},
      {R"(D:\x)", R"(C:\)", false, false},
      {R"(C:\a\..\b\c)", R"(C:\B)", false, true},
      {R"(\\srv\share\a)", R"(\\SRV\Share)", false, true},
      {"C:\\\xc3\x84\xc3\x96", "c:\\\xc3\xa4\xc3\xb6", true, true},  // ÄÖ and äö
      {"C:\\Stra\xc3\x9f" "e", "C:\\STRASSE", false, false},       // no multi-letter folding
      {"C:\\a\xff", "C:\\A\xff", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wp::equal(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(wp::has_prefix(c.a, c.b), c.has_prefix) << c.a << " " << c.b;
  }
}

// The fold of ASCII letters is done without the Unicode tables: it must agree with them.
TEST(WinPath, FoldKeyOfAsciiIsTheUnicodeUpperCase) {
  // Covers all 128 ASCII values. The string is built with a length, so the zero character is
  // tested as a character too.
  for (int c = 0; c < 0x80; ++c) {
    const std::u32string want(1, static_cast<char32_t>(utf8proc_toupper(c)));
    EXPECT_EQ(wp::fold_key(std::string(1, static_cast<char>(c))), want) << c;
  }
  // Mixes the three routes through fold_key(): ASCII, a decoded two-byte letter, and a broken byte
  // that is moved past the last code point, 0x10ffff.
  EXPECT_EQ(wp::fold_key("a\xc3\xa4Z\xff"), (std::u32string{U'A', U'\u00c4', U'Z', char32_t{0x110000 + 0xff}}));
}

TEST(WinPath, RelativePaths) {
  struct Case {
    const char* base;
    const char* target;
    const char* rel;  // nullptr: cannot be made relative
  };
  // The refusals have three different causes: another drive, a rooted base with an unrooted
  // target, and a base that cleans to "..". The result takes its spelling from the target, and
  // shared elements match in any case.
  const Case cases[] = {
      {R"(C:\root)", R"(C:\root)", "."},
      {R"(C:\root)", R"(c:\ROOT\a\b)", R"(a\b)"},
      {R"(C:\root)", R"(C:\root\)", "."},
      {R"(C:\root\x)", R"(C:\root\y\z)", R"(..\y\z)"},
      {R"(C:\root\x\y)", R"(C:\root)", R"(..\..)"},
      {R"(C:\root)", R"(C:\other)", R"(..\other)"},
      {R"(C:\root)", R"(D:\root\a)", nullptr},
      {R"(C:\root)", R"(root\a)", nullptr},
      {R"(\\srv\share)", R"(\\SRV\share\a)", "a"},
      {"/tmp/root", "/tmp/root/a/b", R"(a\b)"},
      {R"(a\..\..)", R"(a)", nullptr},
  };
  for (const auto& c : cases) {
    auto r = wp::rel(c.base, c.target);
    // This has to come first: a null pointer must not reach the text comparison below.
    if (c.rel == nullptr) {
      EXPECT_FALSE(r) << c.base << " " << c.target;
      continue;
    }
    ASSERT_TRUE(r) << c.base << " " << c.target << ": " << r.error().message();
    EXPECT_EQ(*r, c.rel) << c.base << " " << c.target;
  }
  // These would differ if equal_fold() cleaned its arguments: the slash and the backslash would
  // then become the same separator.
  EXPECT_TRUE(wp::equal_fold("Name.TXT", "name.txt"));
  EXPECT_FALSE(wp::equal_fold("a/b", "a\\b"));  // names, not paths: nothing is cleaned
}

}  // namespace

// Every class of name that Windows refuses, rewrites or reads as something else, beside names
// that only look like them.
TEST(WinPath, NameFault) {
  struct Case {
    // A std::string rather than a C string, so that a name can hold a zero character in the
    // middle.
    std::string name;
    std::string_view fault;  // "" for a name that stays as it is
  };
  // The texts repeat those returned by name_fault() letter for letter, so rewording one there
  // means changing it here.
  const std::string_view kNotUTF8 = "is not UTF-8 text", kNoName = "is not a name",
                         kControl = "holds a control character", kRefused = "holds a character Windows refuses",
                         kStripped = "ends in a dot or blank, which Windows strips", kDevice = "is a device name";
  // Some rows also fix the order of the checks: "C:" and "..\..\Windows" are refused for a
  // character, and "..." for its trailing dot, since only one and two dots count as no name.
  // "COM10", "LPT" and "COMx" show that a port needs exactly one digit after the prefix.
  const Case cases[] = {
      {"report.txt", ""},
      {"a b", ""},
      {" leading blank", ""},
      {".hidden", ""},
      {"a..b", ""},
      {"Ünïcödé 文件", ""},
      {"CONSOLE", ""},
      {"My CON.txt", ""},
      {"COM10", ""},
      {"LPT", ""},
      {"COMx", ""},
      {"COM\u00b4", ""},  // an acute accent, not a superscript digit
      {"NULL.txt", ""},
      {"CLOCK", ""},
      {"a\x7f", ""},  // DEL is allowed
      {"\xff\xfe", kNotUTF8},
      {"a\xc3", kNotUTF8},
      {"", kNoName},
      {".", kNoName},
      {"..", kNoName},
      {std::string("a\0b", 3), kControl},
      {std::string(1, '\0'), kControl},
      {"tab\there", kControl},
      {"line\nbreak", kControl},
      {"\x1f", kControl},
      {"a<b", kRefused},
      {"a>b", kRefused},
      {"x:stream", kRefused},
      {"C:", kRefused},
      {"say \"hi\"", kRefused},
      {"a/b", kRefused},
      {"a\\b", kRefused},
      {"..\\..\\Windows", kRefused},
      {"a|b", kRefused},
      {"why?", kRefused},
      {"*", kRefused},
      {" ", kStripped},
      {"   ", kStripped},
      {"...", kStripped},
      {"a.", kStripped},
      {"a ", kStripped},
      {"a. .", kStripped},
      {"CON", kDevice},
      {"con", kDevice},
      {"PRN", kDevice},
      {"aux", kDevice},
      {"Nul", kDevice},
      {"nul.txt", kDevice},
      {"NUL.tar.gz", kDevice},
      {"CON .txt", kDevice},
      {"COM0", kDevice},
      {"COM1", kDevice},
      {"com9.log", kDevice},
      {"LPT1", kDevice},
      {"LPT9.log", kDevice},
      {"COM\u00b9", kDevice},
      {"com\u00b2.txt", kDevice},
      {"LPT\u00b3", kDevice},
      {"CONIN$", kDevice},
      {"conout$.txt", kDevice},
      {"CLOCK$", kDevice},
  };
  // The quotes around the name make blanks at its ends visible in the failure message.
  for (const auto& c : cases) EXPECT_EQ(wp::name_fault(c.name), c.fault) << "\"" << c.name << "\"";
}
