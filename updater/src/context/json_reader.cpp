#include "updater/src/context/json_reader.hpp"

#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "updater/src/context/json_cursor.hpp"
#include "updater/src/context/names.hpp"

namespace zx::updater::context {
namespace {

struct Field {
  std::string_view name;
  bool required = true;      // in the object form; a missing optional key takes its default
  bool seq_default = false;  // may be left off at the end of the array form
};

constexpr std::array kFileTypes{FileType::TarFile, FileType::ZipFile};
constexpr std::array kExtendedFileTypes{ExtendedFileType::TarFile, ExtendedFileType::ZipFile,
                                        ExtendedFileType::ManualSubscription};
constexpr std::array kKinds{Action::Kind::Attempt, Action::Kind::Success, Action::Kind::Failure};

std::string choices(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

template <class E, std::size_t N, class NameOf>
Result<E> variant_of(JsonCursor& c, const std::string& text, const std::array<E, N>& values, NameOf name_of) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = name_of(values[i]);
    if (names[i] == text) return values[i];
  }
  return fail(c.error(fmt::format("unknown variant `{}`, expected {}", text, choices(names))));
}

// Reads record values at a cursor. A buffered reader reads a journal entry's members again
// after they were checked once in the stream; it takes the file kind in more shapes.
class RecordReader {
 public:
  RecordReader(JsonCursor& cursor, bool buffered) : c_(cursor), buffered_(buffered) {}

  template <class ReadField>
  Status record(std::string_view what, std::span<const Field> fields, ReadField read_field, bool skip_first = false) {
    int ch = c_.peek();
    if (ch == '{' && !skip_first) return object_form(fields, read_field);
    if (ch == '[') return array_form(what, fields, read_field, skip_first);
    return fail(c_.invalid_type(what));
  }

  Status text(std::string& out) {
    if (c_.peek() != '"') return fail(c_.invalid_type("a string"));
    auto s = c_.parse_string();
    if (!s) return fail(s.error());
    out = std::move(*s);
    return {};
  }

  template <class T, class ReadValue>
  Status optional(std::optional<T>& out, ReadValue read_value) {
    if (c_.peek() == 'n') {
      c_.eat();
      out.reset();
      return c_.parse_ident("ull");
    }
    T value{};
    if (auto s = read_value(value); !s) return s;
    out = std::move(value);
    return {};
  }

  template <class T>
  Status uint(T& out, std::string_view what) {
    int ch = c_.peek();
    if (ch != '-' && (ch < '0' || ch > '9')) return fail(c_.invalid_type(what));
    auto n = c_.parse_number();
    if (!n) return fail(n.error());
    switch (n->kind) {
      case JsonNumber::Kind::Unsigned:
        if (n->u <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(n->u);
          return {};
        }
        [[fallthrough]];
      case JsonNumber::Kind::Signed:
        if (n->kind == JsonNumber::Kind::Signed && n->i == 0) {  // "-0"
          out = 0;
          return {};
        }
        return fail(c_.error(fmt::format("invalid value: {}, expected {}", describe_number(*n), what)));
      case JsonNumber::Kind::Float:
        break;
    }
    return fail(c_.error(fmt::format("invalid type: {}, expected {}", describe_number(*n), what)));
  }

  Status number(double& out) {
    int ch = c_.peek();
    if (ch != '-' && (ch < '0' || ch > '9')) return fail(c_.invalid_type("f64"));
    auto n = c_.parse_number();
    if (!n) return fail(n.error());
    out = n->as_double();
    return {};
  }

  Status version(Version& out) {
    if (c_.peek() != '"') return fail(c_.invalid_type("semver version"));
    auto s = c_.parse_string();
    if (!s) return fail(s.error());
    auto v = Version::parse(*s);
    if (!v) return fail(c_.error(v.error().message()));
    out = std::move(*v);
    return {};
  }

  template <class E, std::size_t N>
  Status file_kind(E& out, const std::array<E, N>& values) {
    auto name_of = [](E e) { return json_name(e); };
    int ch = c_.peek();
    if (ch == '"') {
      auto s = c_.parse_string();
      if (!s) return fail(s.error());
      auto v = variant_of(c_, *s, values, name_of);
      if (!v) return fail(v.error());
      out = *v;
      return {};
    }
    if (ch == '{') return buffered_ ? buffered_kind_object(out, values) : kind_object(out, values);
    if (buffered_) return fail(c_.invalid_type("string or map"));
    return fail(c_.peek_error(ch < 0 ? "EOF while parsing a value" : "expected value"));
  }

  Status update_preferences(UpdatePreferences& p) {
    static constexpr std::array<Field, 2> fields{{{"frequency"}, {"max_attempts"}}};
    return record("struct UpdatePreferences", fields, [&](std::size_t i) {
      return i == 0 ? uint(p.frequency, "u16") : uint(p.max_attempts, "u8");
    });
  }

  Status config(Config& cfg) {
    static constexpr std::array<Field, 3> fields{{{"channel"}, {"registry"}, {"update", false}}};
    return record("struct Config", fields, [&](std::size_t i) -> Status {
      if (i == 0) return text(cfg.channel);
      if (i == 1) return text(cfg.registry);
      return optional(cfg.update, [&](UpdatePreferences& p) { return update_preferences(p); });
    });
  }

  Status package(Package& p) {
    static constexpr std::array<Field, 2> fields{{{"name"}, {"channel", false}}};
    return record("struct Package", fields, [&](std::size_t i) {
      return i == 0 ? text(p.name) : optional(p.channel, [&](std::string& s) { return text(s); });
    });
  }

  template <class Metadata, class Kinds>
  Status metadata(Metadata& m, std::string_view what, const Kinds& kinds) {
    static constexpr std::array<Field, 4> fields{
        {{"filetype"}, {"signature"}, {"entryscript", false, true}, {"build_id", false, true}}};
    return record(what, fields, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: return file_kind(m.filetype, kinds);
        case 1: return text(m.signature);
        case 2: return text(m.entryscript);
        default: return uint(m.build_id, "u32");
      }
    });
  }

  template <class Info, class ReadMetadata>
  Status info(Info& p, std::string_view what, ReadMetadata read_metadata) {
    static constexpr std::array<Field, 4> fields{{{"name"}, {"version"}, {"link"}, {"metadata"}}};
    return record(what, fields, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: return text(p.name);
        case 1: return version(p.version);
        case 2: return text(p.link);
        default: return read_metadata(p.metadata);
      }
    });
  }

  Status package_info(PackageInfo& p) {
    return info(p, "struct PackageInfo", [&](PackageMetadata& m) { return metadata(m, "struct PackageMetadata", kFileTypes); });
  }

  Status extended_package_info(ExtendedPackageInfo& p) {
    return info(p, "struct ExtendedPackageInfo", [&](ExtendedPackageMetadata& m) {
      return metadata(m, "struct ExtendedPackageMetadata", kExtendedFileTypes);
    });
  }

  // The fields of one variant, after the tag, from the buffered entry.
  Status action_fields(Action& a, bool array_form) {
    static constexpr std::array<Field, 2> fields{{{"time"}, {"package"}}};
    std::string what = fmt::format("struct variant Action::{}", variant_name(a.kind));
    return record(
        what, fields, [&](std::size_t i) { return i == 0 ? number(a.time) : extended_package_info(a.package); },
        array_form);
  }

 private:
  template <class ReadField>
  Status object_form(std::span<const Field> fields, ReadField& read_field) {
    if (auto s = c_.enter(); !s) return s;
    c_.eat();
    std::vector<bool> seen(fields.size());
    bool first = true;
    while (true) {
      auto key = c_.next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != **key) ++i;
      if (i < fields.size() && seen[i]) return fail(c_.error(fmt::format("duplicate field `{}`", fields[i].name)));
      if (auto s = c_.colon(); !s) return s;
      if (i == fields.size()) {
        if (auto s = c_.skip_value(false); !s) return s;
        continue;
      }
      seen[i] = true;
      if (auto s = read_field(i); !s) return s;
    }
    c_.leave();
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(c_.error(fmt::format("missing field `{}`", fields[i].name)));
    return {};
  }

  template <class ReadField>
  Status array_form(std::string_view what, std::span<const Field> fields, ReadField& read_field, bool skip_first) {
    if (auto s = c_.enter(); !s) return s;
    c_.eat();
    bool first = true;
    if (skip_first) {
      if (auto more = c_.next_element(first); !more) return fail(more.error());
      if (auto s = c_.skip_value(false); !s) return s;
    }
    bool closed = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!closed) {
        auto more = c_.next_element(first);
        if (!more) return fail(more.error());
        closed = !*more;
      }
      if (closed) {
        if (fields[i].seq_default) continue;
        return fail(c_.error(fmt::format("invalid length {}, expected {} with {} elements", i, what, fields.size())));
      }
      if (auto s = read_field(i); !s) return s;
    }
    if (!closed) {
      if (buffered_) {
        std::size_t count = fields.size();
        while (true) {
          auto more = c_.next_element(first);
          if (!more) return fail(more.error());
          if (!*more) break;
          ++count;
          if (auto s = c_.skip_value(false); !s) return s;
        }
        if (count > fields.size())
          return fail(c_.error(fmt::format("invalid length {}, expected {} elements in sequence", count, fields.size())));
      } else if (auto s = c_.end_seq(); !s) {
        return s;
      }
    }
    c_.leave();
    return {};
  }

  // {"tar": null}, as a registry answer may spell a file kind.
  template <class E, std::size_t N>
  Status kind_object(E& out, const std::array<E, N>& values) {
    if (auto s = c_.enter(); !s) return s;
    c_.eat();
    if (c_.peek() != '"') return fail(c_.invalid_type("variant identifier"));
    auto key = c_.parse_string();
    if (!key) return fail(key.error());
    auto v = variant_of(c_, *key, values, [](E e) { return json_name(e); });
    if (!v) return fail(v.error());
    if (auto s = c_.colon(); !s) return s;
    if (c_.peek() != 'n') return fail(c_.invalid_type("unit"));
    c_.eat();
    if (auto s = c_.parse_ident("ull"); !s) return s;
    int ch = c_.peek();
    if (ch != '}') return fail(ch < 0 ? c_.peek_error("EOF while parsing an object") : c_.error("expected value"));
    c_.eat();
    c_.leave();
    out = *v;
    return {};
  }

  // Inside a journal entry: exactly one key, the kind's text, whose value is null or {}.
  template <class E, std::size_t N>
  Status buffered_kind_object(E& out, const std::array<E, N>& values) {
    c_.eat();
    bool first = true;
    std::optional<std::string> name;
    std::size_t value_pos = 0, keys = 0;
    while (true) {
      auto key = c_.next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      if (auto s = c_.colon(); !s) return s;
      if (keys++ == 0) {
        name = **key;
        c_.peek();
        value_pos = c_.pos();
      }
      if (auto s = c_.skip_value(false); !s) return s;
    }
    if (keys != 1) return fail(c_.error("invalid value: map, expected map with a single key"));
    auto v = variant_of(c_, *name, values, [](E e) { return json_name(e); });
    if (!v) return fail(v.error());
    std::size_t end = c_.pos();
    c_.set_pos(value_pos);
    bool unit = false;
    if (c_.peek() == 'n') {
      unit = true;
    } else if (c_.peek() == '{') {
      c_.eat();
      unit = c_.peek() == '}';
      c_.set_pos(value_pos);
    }
    if (!unit) {
      Error e = c_.invalid_type("unit");
      return fail(e);
    }
    c_.set_pos(end);
    out = *v;
    return {};
  }

  JsonCursor& c_;
  bool buffered_;
};

// A journal entry: the tag is read from the stream, the rest is checked once (nesting counted)
// and then read again from that stretch of text, as one buffered value.
Status read_action(JsonCursor& c, std::string_view document, Action& a) {
  int ch = c.peek();
  if (ch != '{' && ch != '[') return fail(c.invalid_type("internally tagged enum Action"));
  std::size_t start = c.pos();
  std::optional<Action::Kind> kind;
  auto read_tag = [&]() -> Status {
    if (c.peek() != '"') return fail(c.invalid_type("variant identifier"));
    auto s = c.parse_string();
    if (!s) return fail(s.error());
    auto k = variant_of(c, *s, kKinds, [](Action::Kind k) { return tag_text(k); });
    if (!k) return fail(k.error());
    kind = *k;
    return {};
  };
  if (auto s = c.enter(); !s) return s;
  c.eat();
  bool first = true;
  if (ch == '{') {
    while (true) {
      auto key = c.next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      if (**key == "action" && kind) return fail(c.error("duplicate field `action`"));
      if (auto s = c.colon(); !s) return s;
      auto s = **key == "action" ? read_tag() : c.skip_value(true);
      if (!s) return s;
    }
  } else {
    while (true) {
      auto more = c.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      auto s = kind ? c.skip_value(true) : read_tag();
      if (!s) return s;
    }
  }
  c.leave();
  if (!kind) return fail(c.error("missing field `action`"));
  a.kind = *kind;
  JsonCursor buffered(document.substr(start, c.pos() - start));
  buffered.fix_position(c.pos(), document);
  return RecordReader(buffered, true).action_fields(a, ch == '[');
}

template <class T, class ReadOne>
Result<T> read_document(std::string_view text, ReadOne read_one) {
  JsonCursor c(text);
  T value{};
  if (auto s = read_one(c, value); !s) return fail(s.error());
  if (auto s = c.expect_end(); !s) return fail(s.error());
  return value;
}

template <class T, class ReadElement>
Result<std::vector<T>> read_list(std::string_view text, ReadElement read_element) {
  return read_document<std::vector<T>>(text, [&](JsonCursor& c, std::vector<T>& items) -> Status {
    if (c.peek() != '[') return fail(c.invalid_type("a sequence"));
    if (auto s = c.enter(); !s) return s;
    c.eat();
    bool first = true;
    while (true) {
      auto more = c.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      T item{};
      if (auto s = read_element(c, item); !s) return s;
      items.push_back(std::move(item));
    }
    c.leave();
    return {};
  });
}

}  // namespace

Result<Config> config_from_json(std::string_view text) {
  return read_document<Config>(text, [](JsonCursor& c, Config& v) { return RecordReader(c, false).config(v); });
}

Result<UpdatePreferences> update_preferences_from_json(std::string_view text) {
  return read_document<UpdatePreferences>(
      text, [](JsonCursor& c, UpdatePreferences& v) { return RecordReader(c, false).update_preferences(v); });
}

Result<PackageInfo> package_info_from_json(std::string_view text) {
  return read_document<PackageInfo>(
      text, [](JsonCursor& c, PackageInfo& v) { return RecordReader(c, false).package_info(v); });
}

Result<std::vector<Package>> packages_from_json(std::string_view text) {
  return read_list<Package>(text, [](JsonCursor& c, Package& p) { return RecordReader(c, false).package(p); });
}

Result<std::vector<Action>> journal_from_json(std::string_view text) {
  return read_list<Action>(text, [text](JsonCursor& c, Action& a) { return read_action(c, text, a); });
}

}  // namespace zx::updater::context
