#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "platform/cmdline/command_line.hpp"
#include "platform/fs/paths.hpp"
#include "platform/fs/process.hpp"
#include "platform/toast/powershell_commands.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::toast {
namespace {

struct Token {
  enum Kind { word, literal, separator } kind;
  std::string text;
};

// The five characters PowerShell takes as a single quote.
std::size_t singleQuoteAt(std::string_view s, std::size_t i) {
  if (s.compare(i, 1, "'") == 0) return 1;
  for (std::string_view q : {"\u2018", "\u2019", "\u201A", "\u201B"}) {
    if (s.compare(i, q.size(), q) == 0) return q.size();
  }
  return 0;
}

std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == ';') {
      tokens.push_back({Token::separator, ";"});
      ++i;
    } else if (std::size_t q = singleQuoteAt(s, i); q > 0) {
      std::string text;
      for (i += q;;) {
        if (i >= s.size()) return std::nullopt;
        if (std::size_t end = singleQuoteAt(s, i); end > 0) {
          // A doubled quote stands for one inside the literal.
          if (std::size_t next = singleQuoteAt(s, i + end); next > 0) {
            text.append(s.substr(i + end, next));
            i += end + next;
            continue;
          }
          i += end;
          break;
        }
        text += s[i++];
      }
      tokens.push_back({Token::literal, std::move(text)});
    } else if (c == '"') {
      auto end = s.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view text = s.substr(i + 1, end - i - 1);
      if (text.find_first_of("$`") != std::string_view::npos) {
        std::cerr << "powershell: an expandable string reached the stand-in: \"" << text << "\"\n";
        return std::nullopt;
      }
      tokens.push_back({Token::literal, std::string(text)});
      i = end + 1;
    } else {
      std::size_t end = s.find_first_of(" \t\r\n;", i);
      if (end == std::string_view::npos) end = s.size();
      tokens.push_back({Token::word, std::string(s.substr(i, end - i))});
      i = end;
    }
  }
  return tokens;
}

struct StartProcess {
  std::string variable;  // "$p" of "$p = Start-Process ...", or empty
  std::string file;
  std::string arguments;
  bool runAs = false, passThru = false;
};

int runProgram(const StartProcess& start) {
  auto native = fs::Resolve(start.file);
  if (!native) {
    std::cerr << "Start-Process: " << native.error().message() << "\n";
    return 1;
  }
  std::vector<std::string> argv{*native};
  for (auto& w : cmdline::SplitArguments(start.arguments)) argv.push_back(std::move(w));
  if (const char* file = std::getenv("ZX_POWERSHELL_RECORD"); file != nullptr && *file != '\0') {
    std::ofstream(file, std::ios::app) << nlohmann::json{{"elevated", start.runAs}, {"program", start.file},
                                                        {"args", std::vector<std::string>(argv.begin() + 1, argv.end())}}
                                              .dump()
                                       << "\n";
  }
  if (start.runAs) {
    ::setenv("ZX_ADMIN", "1", 1);
    // The account whose credentials the consent prompt took, when it is another than the caller's.
    if (const char* as = std::getenv("ZX_RUNAS_USER"); as != nullptr && *as != '\0') ::setenv("ZX_USER_NAME", as, 1);
  }
  auto code = fs::RunProgramAttached(argv);
  if (!code) {
    std::cerr << "Start-Process: " << code.error().message() << "\n";
    return 1;
  }
  return *code;
}

int refuse(std::string_view why) {
  std::cerr << "powershell: " << why << "\n";
  return 1;
}

}  // namespace

int RunEncodedCommand(const std::string& encoded) {
  auto bytes = base64::decode(encoded);
  if (!bytes || bytes->size() % 2 != 0) return refuse("-EncodedCommand is not base64 of UTF-16LE");
  std::u16string units;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) | static_cast<unsigned char>((*bytes)[i + 1]) << 8);
  }
  auto script = win32::FromWide(units);
  if (!script) return refuse("-EncodedCommand is not UTF-16");
  auto tokens = tokenize(*script);
  if (!tokens) return refuse("the script does not parse");
  std::optional<StartProcess> started;
  std::optional<int> code;
  for (std::size_t i = 0; i < tokens->size();) {
    auto at = [&](std::size_t k) -> const Token* { return k < tokens->size() ? &(*tokens)[k] : nullptr; };
    if ((*tokens)[i].kind == Token::separator) {
      ++i;
      continue;
    }
    StartProcess start;
    if (at(i + 1) && at(i + 1)->text == "=" && (*tokens)[i].text.starts_with('$')) {
      start.variable = (*tokens)[i].text;
      i += 2;
    }
    const Token* verb = at(i);
    if (verb != nullptr && verb->kind == Token::word && verb->text == "exit" && at(i + 1)) {
      std::string value = at(i + 1)->text;
      if (started && started->passThru && value == started->variable + ".ExitCode") return code.value_or(0);
      return refuse("only exit $<process>.ExitCode is understood");
    }
    if (verb == nullptr || verb->kind != Token::word || verb->text != "Start-Process") {
      return refuse("only Start-Process is run here");
    }
    for (++i; at(i) && at(i)->kind != Token::separator; ++i) {
      const Token& t = *at(i);
      auto value = [&]() -> std::optional<std::string> {
        const Token* v = at(i + 1);
        if (v == nullptr || v->kind == Token::separator) return std::nullopt;
        ++i;
        return v->text;
      };
      if (t.kind == Token::word && t.text.starts_with('$')) return refuse("a variable reached Start-Process");
      if (t.kind == Token::word && (t.text == "-FilePath" || t.text == "-ArgumentList" || t.text == "-Verb" ||
                                    t.text == "-WindowStyle")) {
        auto v = value();
        if (!v) return refuse(t.text + " needs a value");
        if (t.text == "-FilePath") start.file = *v;
        if (t.text == "-ArgumentList") start.arguments = *v;
        if (t.text == "-Verb") start.runAs = *v == "RunAs";
      } else if (t.kind == Token::word && (t.text == "-Wait" || t.text == "-PassThru")) {
        start.passThru = start.passThru || t.text == "-PassThru";
      } else if (start.file.empty()) {
        start.file = t.text;
      } else {
        return refuse("Start-Process does not take " + t.text);
      }
    }
    if (start.file.empty()) return refuse("Start-Process needs -FilePath");
    code = runProgram(start);
    started = start;
  }
  return 0;
}

}  // namespace zx::platform::toast
