// The statements of a -Command script that the stand-in knows, run as PowerShell runs them:
// the toast script's type loads, its reads of the environment, the XML document it loads and the
// notification it shows. A statement of any other form is refused, as PowerShell refuses what it
// cannot run, so that a script that would fail there fails here.

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <re2/re2.h>

#include "platform/toast/powershell_commands.hpp"

namespace zx::platform::toast {
namespace {

// The only types a load statement may name; any other ends the script with "Unable to find type".
const std::set<std::string> kKnownTypes = {"Windows.UI.Notifications.ToastNotificationManager",
                                           "Windows.UI.Notifications.ToastNotification",
                                           "Windows.Data.Xml.Dom.XmlDocument"};

// Records only that some text parsed as XML, since the later statements ask no more of a document;
// the parsed tree itself is dropped.
struct XmlDocument {
  bool loaded = false;
};
struct ToastNotification {};
using Variable = std::variant<std::string, XmlDocument, ToastNotification>;

// Runs one script against one set of variables. Each statement checks the kind of the variables it
// uses, so the script's order matters: document, LoadXml, toast, Show.
class Script {
 public:
  // 0 once every statement ran; 1 with PowerShell's kind of message on standard error otherwise.
  int Run(const std::string& text) {
    std::istringstream lines(text);
    // One statement per line. The first that fails ends the run, so nothing after it has an
    // effect.
    for (std::string line; std::getline(lines, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!Statement(line)) return 1;
    }
    return 0;
  }

 private:
  bool Statement(const std::string& line) {
    // The patterns are compiled once and must match the whole line, spacing included: a second
    // space around "=" already makes a statement unknown.
    static const re2::RE2 kTypeLoad(R"(\[([\w.]+), [\w.]+, ContentType = WindowsRuntime\] \| Out-Null)");
    static const re2::RE2 kEnvRead(R"(\$(\w+) = \[string\]\$env:(\w+))");
    static const re2::RE2 kNewDocument(R"(\$(\w+) = New-Object Windows\.Data\.Xml\.Dom\.XmlDocument)");
    static const re2::RE2 kLoadXml(R"(\$(\w+)\.LoadXml\(\$(\w+)\))");
    static const re2::RE2 kNewToast(R"(\$(\w+) = New-Object Windows\.UI\.Notifications\.ToastNotification \$(\w+))");
    static const re2::RE2 kShow(
        R"(\[Windows\.UI\.Notifications\.ToastNotificationManager\]::CreateToastNotifier\(\$(\w+)\)\.Show\(\$(\w+)\))");
    std::string a, b;
    if (re2::RE2::FullMatch(line, kTypeLoad, &a)) {
      if (kKnownTypes.contains(a)) return true;
      return Fail(line, "Unable to find type [" + a + "].");
    }
    if (re2::RE2::FullMatch(line, kEnvRead, &a, &b)) {
      const char* value = std::getenv(b.c_str());
      // An unset variable becomes an empty string and not an error, as PowerShell's [string] cast
      // does with $null. A bad value shows up later, when LoadXml gets it.
      vars_[a] = std::string(value == nullptr ? "" : value);
      return true;
    }
    if (re2::RE2::FullMatch(line, kNewDocument, &a)) {
      vars_[a] = XmlDocument{};
      return true;
    }
    if (re2::RE2::FullMatch(line, kLoadXml, &a, &b)) return LoadXml(line, a, b);
    if (re2::RE2::FullMatch(line, kNewToast, &a, &b)) {
      auto* document = Get<XmlDocument>(b);
      // A document that exists but has had no successful LoadXml is refused as well, so a toast
      // cannot be made from an empty document.
      if (document == nullptr || !document->loaded) {
        return Fail(line, "New-Object : Exception calling \".ctor\" with \"1\" argument(s): \"The parameter is incorrect.\"");
      }
      vars_[a] = ToastNotification{};
      return true;
    }
    if (re2::RE2::FullMatch(line, kShow, &a, &b)) {
      // Get gives null both for an unknown name and for a variable of another kind, so swapping
      // the two arguments fails here too.
      if (Get<std::string>(a) == nullptr || Get<ToastNotification>(b) == nullptr) {
        return Fail(line, "You cannot call a method on a null-valued expression.");
      }
      return true;
    }
    // Run has skipped blank lines, so start is a real position. "Write-Host hi" reports
    // 'Write-Host'; with no space or bracket after the word, substr clamps the huge length to the
    // end of the line.
    const auto start = line.find_first_not_of(" \t");
    const std::string word = line.substr(start, line.find_first_of(" \t(", start) - start);
    return Fail(line, "The term '" + word +
                          "' is not recognized as the name of a cmdlet, function, script file, or operable program.");
  }

  bool LoadXml(const std::string& line, const std::string& documentName, const std::string& textName) {
    auto* document = Get<XmlDocument>(documentName);
    const auto* text = Get<std::string>(textName);
    if (document == nullptr || text == nullptr) return Fail(line, "You cannot call a method on a null-valued expression.");
    std::istringstream in(*text);
    boost::property_tree::ptree tree;
    try {
      boost::property_tree::read_xml(in, tree);
    } catch (const boost::property_tree::xml_parser_error& e) {
      return Fail(line, std::string("Exception calling \"LoadXml\" with \"1\" argument(s): \"") + e.message() + "\"");
    }
    // Empty text can parse without an exception and leave an empty tree, so the missing root needs
    // a check of its own.
    if (tree.empty()) return Fail(line, "Exception calling \"LoadXml\" with \"1\" argument(s): \"Root element is missing.\"");
    document->loaded = true;
    return true;
  }

  // The variable's value if it exists and holds a T, null otherwise. The pointer leads into vars_
  // and must not be used after the same name is assigned again.
  template <class T>
  T* Get(const std::string& name) {
    auto found = vars_.find(name);
    return found == vars_.end() ? nullptr : std::get_if<T>(&found->second);
  }

  // Always returns false, so that a caller can report and give up in one return statement.
  static bool Fail(const std::string& line, const std::string& message) {
    std::cerr << message << "\n+ " << line << "\n" << std::flush;
    return false;
  }

  std::map<std::string, Variable> vars_;
};

}  // namespace

// A new Script for each call, so no variable carries over from one script to the next.
int RunScript(const std::string& script) { return Script().Run(script); }

}  // namespace zx::platform::toast
