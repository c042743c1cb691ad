/*
 * Handles Windows paths as plain text, without asking the file system. volume_name_len() finds the
 * drive or share in front, and the other path functions treat that part apart from the rest.
 * clean() rewrites the rest in one pass; join, dir, equal, has_prefix and rel build on its normal
 * form. Comparisons ignoring case go through fold_key(), while name_fault() judges a single name
 * and does no cleaning.
 */
#include "common/winpath.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "common/utf8.hpp"

namespace zx::winpath {

namespace {

// ASCII letters only, so "2:" is not taken for a drive.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives the length in bytes of the drive or share at the front, or 0 for none: 2 for "C:\x", 12
// for "\\host\share\foo".
std::size_t volume_name_len(std::string_view path) {
  const std::size_t l = path.size();
  if (l < 2) return 0;
  if (path[1] == ':' && is_letter(path[0])) return 2;
  // A share: two separators, a server name, one separator, a share name.
  if (l >= 5 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]) &&
      path[2] != '.') {
    // The bound l - 1 leaves at least one character after the separator found, so the step forward
    // stays inside the text; "\\host\" therefore has no volume.
    for (std::size_t n = 3; n < l - 1; ++n) {
      if (is_separator(path[n])) {
        ++n;
        if (!is_separator(path[n])) {
          // A share name cannot start with a dot, or the ".." in "\\i\..\c$" would be taken for a
          // share.
          if (path[n] == '.') break;
          for (; n < l; ++n) {
            if (is_separator(path[n])) break;
          }
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

}  // namespace

// Code points after simple upper-case mapping; a byte that is not valid UTF-8 stands for itself
// above the Unicode range, so it only ever equals the same byte.
std::u32string fold_key(std::string_view s) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  while (!s.empty()) {
    // Most names are ASCII, whose simple upper case is the letters' alone.
    if (const unsigned char c = s[0]; c < 0x80) {
      out.push_back(static_cast<char32_t>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
      s.remove_prefix(1);
      continue;
    }
    std::int32_t cp = 0;
    const std::size_t n = utf8::Decode(s, cp);
    if (n == 0) {
      out.push_back(static_cast<char32_t>(0x110000 + static_cast<unsigned char>(s[0])));
      s.remove_prefix(1);
      continue;
    }
    // Maps one code point to one code point, so a sharp s never becomes the two letters SS.
    out.push_back(static_cast<char32_t>(utf8proc_toupper(cp)));
    s.remove_prefix(n);
  }
  return out;
}

namespace {

// Glues the elements into raw text and leaves the tidying to clean(). `last` holds the last
// character written and decides what goes in front of the next element.
template <class Range>
std::string join_range(const Range& elements) {
  std::string b;
  char last = '\0';
  for (std::string_view e : elements) {
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (is_separator(last)) {
      // Strip leading separators so that non-share parts never make a "\\" share prefix.
      while (!e.empty() && is_separator(e.front())) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive; "C:" + "\f" becomes absolute.
    } else {
      b.push_back(kSeparator);
      // Recording the separator keeps an empty element from adding a second one: "a", "", "b"
      // gives "a\b".
      last = kSeparator;
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  // clean() would turn empty text into ".", so this case has to leave first.
  if (b.empty()) return "";
  return clean(b);
}

}  // namespace

bool is_device_name(std::string_view name) {
  // The cut at the first dot comes before the blanks are trimmed, so "CON .txt" is reduced to
  // "CON".
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
    if (base == device) return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  // The prefix test ensures three characters. "COM10" leaves "10", which is neither one digit nor
  // a superscript; the superscripts take two bytes each in UTF-8, hence the separate comparison.
  const std::string_view port = std::string_view(base).substr(3);
  if (port.size() == 1) return port[0] >= '0' && port[0] <= '9';
  return port == "\u00b9" || port == "\u00b2" || port == "\u00b3";  // superscript 1, 2, 3
}

// The first fault found is the one reported, so "..\..\Windows" is refused for its backslashes.
// The empty name must be caught before back() is called further down.
std::string_view name_fault(std::string_view name) {
  if (!utf8::Valid(name)) return "is not UTF-8 text";
  if (name.empty() || name == "." || name == "..") return "is not a name";
  // With a signed char, bytes from 0x80 up would be negative and count as control characters,
  // refusing accented names.
  for (unsigned char c : name)
    if (c < 0x20) return "holds a control character";
  if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos) return "holds a character Windows refuses";
  if (name.back() == '.' || name.back() == ' ') return "ends in a dot or blank, which Windows strips";
  if (is_device_name(name)) return "is a device name";
  return "";
}

// The result is a view into `path` and is valid only as long as that text.
std::string_view volume_name(std::string_view path) { return path.substr(0, volume_name_len(path)); }

bool is_abs(std::string_view path) {
  const std::size_t l = volume_name_len(path);
  if (l == 0) return false;
  // A volume is at least two characters long, so both indexes exist.
  if (is_separator(path[0]) && is_separator(path[1])) return true;  // a share
  path.remove_prefix(l);
  return !path.empty() && is_separator(path[0]);
}

std::string from_slash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string to_slash(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Copies the rest element by element into `out`, which also serves as the stack that ".." pops.
// For "abc/def/../.." it grows to "abc\def", shrinks to "abc", then to nothing, and ends as ".".
std::string clean(std::string_view path) {
  const std::string_view original = path;
  const std::size_t vol_len = volume_name_len(path);
  const std::string_view rest = path.substr(vol_len);
  if (rest.empty()) {
    // The length test comes first because the text may be empty here.
    if (vol_len > 1 && is_separator(original[0]) && is_separator(original[1])) {
      return from_slash(original);  // a bare share
    }
    return std::string(original) + ".";
  }
  const bool rooted = is_separator(rest[0]);
  const std::size_t n = rest.size();
  // Built in one buffer: the volume name (its separators turned), then the cleaned rest, whose
  // separators are all written as backslashes.
  std::string out;
  out.reserve(path.size() + 1);
  for (char c : original.substr(0, vol_len)) out.push_back(c == '/' ? kSeparator : c);
  const auto cleaned_len = [&] { return out.size() - vol_len; };
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer back up, counted after the volume name
  if (rooted) {
    out.push_back(kSeparator);
    // Counting the root as fixed keeps a later ".." from removing it.
    r = dotdot = 1;
  }
  while (r < n) {
    if (is_separator(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || is_separator(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || is_separator(rest[r + 2]))) {
      // A lone dot at the very end was taken by the case before, so looking one character ahead
      // stayed in range.
      r += 2;
      if (cleaned_len() > dotdot) {
        // Walks back to the separator before the last element and cuts there, so both go:
        // "abc\def" becomes "abc". The bound stops the walk at the root or after kept ".."
        // elements.
        std::size_t w = out.size() - 1;
        while (w > vol_len + dotdot && !is_separator(out[w])) --w;
        // When nothing can be popped and the path is rooted, neither branch applies and the ".."
        // simply disappears: "c:\..\abc" gives "c:\abc".
        out.resize(w);
      } else if (!rooted) {
        if (cleaned_len() != 0) out.push_back(kSeparator);
        out += "..";
        // Protects the ".." just written from the next one, so "../../abc" keeps both.
        dotdot = cleaned_len();
      }
    } else {
      // A separator is due only when an element is already there; a root brings its own.
      if (cleaned_len() != (rooted ? 1 : 0)) out.push_back(kSeparator);
      std::size_t end = r;
      while (end < n && !is_separator(rest[end])) ++end;
      out.append(rest.substr(r, end - r));
      r = end;
    }
  }
  if (cleaned_len() == 0) out.push_back('.');
  return out;
}

std::string join(std::initializer_list<std::string_view> elements) { return join_range(elements); }

std::string join(std::span<const std::string> elements) { return join_range(elements); }

// The search stops at the volume, so "c:abc" splits into "c:" and "abc". The two parts put
// together give the input back unchanged.
Split split(std::string_view path) {
  const std::size_t vol = volume_name_len(path);
  std::size_t i = path.size();
  while (i > vol && !is_separator(path[i - 1])) --i;
  return Split{std::string(path.substr(0, i)), std::string(path.substr(i))};
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // Trailing separators had to go first: "c:\" is now "c:", and removing the volume leaves
  // nothing, which is reported as a root.
  path.remove_prefix(volume_name_len(path));
  const std::size_t i = path.find_last_of("\\/");
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string dir(std::string_view path) {
  const std::string_view vol = volume_name(path);
  std::size_t i = path.size();
  while (i > vol.size() && !is_separator(path[i - 1])) --i;
  const std::string d = clean(path.substr(vol.size(), i - vol.size()));
  // clean() gives "." for an empty rest. A bare share stands without it, but a drive needs it:
  // "c:" gives "c:.".
  if (d == "." && vol.size() > 2) return from_slash(vol);  // a share
  return from_slash(vol) + d;
}

std::string ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && !is_separator(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool equal(std::string_view a, std::string_view b) { return fold_key(clean(a)) == fold_key(clean(b)); }

bool has_prefix(std::string_view path, std::string_view prefix) {
  const auto p = fold_key(clean(path));
  const auto q = fold_key(clean(prefix));
  if (q.size() > p.size() || !std::equal(q.begin(), q.end(), p.begin())) return false;
  // Equal leading characters are not enough; the match must end at an element boundary.
  // "C:\Users\Annabel" continues with "b" after "C:\Users\Ann" and fails, while "C:\" ends in a
  // separator itself. clean() never gives empty text, so back() is valid.
  return p.size() == q.size() || q.back() == kSeparator || p[q.size()] == kSeparator;
}

bool equal_fold(std::string_view a, std::string_view b) { return a == b || fold_key(a) == fold_key(b); }

Result<std::string> rel(std::string_view basepath, std::string_view targpath) {
  const std::string_view base_vol = volume_name(basepath);
  const std::string_view targ_vol = volume_name(targpath);
  std::string base = clean(basepath);
  std::string targ = clean(targpath);
  if (equal_fold(targ, base)) return std::string(".");
  // clean() changes only the separators of a volume, never its length, so the length measured on
  // the input also fits the cleaned text.
  base.erase(0, base_vol.size());
  targ.erase(0, targ_vol.size());
  // A lone "." stands for no elements at all; left in, it would be compared as a name.
  if (base == ".") {
    base.clear();
  } else if (base.empty() && base_vol.size() > 2) {
    base = std::string(1, kSeparator);  // a share: what lies in it counts as rooted
  }
  auto cannot = [&] {
    return fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  const bool base_rooted = !base.empty() && base[0] == kSeparator;
  const bool targ_rooted = !targ.empty() && targ[0] == kSeparator;
  if (base_rooted != targ_rooted || !equal_fold(base_vol, targ_vol)) return cannot();

  // base[b0, bi) and targ[t0, ti) are the first elements that differ.
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Walks both paths one element at a time. For "\root\x" and "\root\y\z" the empty text before
  // the root and "root" match, and the loop stops with b0 and t0 both at 6, on "x" and "y".
  for (;;) {
    while (bi < bl && base[bi] != kSeparator) ++bi;
    while (ti < tl && targ[ti] != kSeparator) ++ti;
    if (!equal_fold(std::string_view(targ).substr(t0, ti - t0), std::string_view(base).substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    // With both texts used up, empty elements would compare equal forever.
    if (b0 == bl && t0 == tl) break;
  }
  // Going back down from a ".." would need the name of a folder that the text does not give.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // One ".." for each element left in the base, then the rest of the target: "x\y" left over with
  // nothing in the target gives "..\..", and "x" against "y\z" gives "..\y\z".
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == kSeparator) out += "\\..";
    }
    if (t0 != tl) out += kSeparator + targ.substr(t0);
    return out;
  }
  // The base is used up, so what remains of the target is already relative to it.
  return targ.substr(t0);
}

}  // namespace zx::winpath
