#include "diagpack/src/logs.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/quote.hpp"
#include "diagpack/src/loopback.hpp"
#include "diagpack/src/patterns.hpp"
#include "platform/fs/fs.hpp"

namespace zx::diagpack {
namespace {

namespace fs = platform::fs;
using ojson = nlohmann::ordered_json;

std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += items[i];
  }
  return out;
}

void report(std::ostream& err, const Error& e) { err << e.message() << "\n"; }

// Only the five fields the archive names are taken from an account: the service answers more
// (its password among them), which must not reach a file sent to support.
struct CryptoUser {
  std::string MailCID, DisplayName, Info, Id, Device;
};

Result<std::string> textField(const ojson& account, const char* key) {
  auto it = account.find(key);
  if (it == account.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("cannot unmarshal {} into field {} of type string", it->type_name(), key));
  return it->get<std::string>();
}

Result<std::vector<CryptoUser>> decodeAccounts(const std::string& body) {
  ojson doc = ojson::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail("invalid JSON");
  if (doc.is_null()) return std::vector<CryptoUser>{};
  if (!doc.is_object()) return fail(fmt::format("cannot unmarshal {} into an object", doc.type_name()));
  std::vector<CryptoUser> out;
  auto users = doc.find("users");
  if (users == doc.end() || users->is_null()) return out;
  if (!users->is_array()) return fail(fmt::format("cannot unmarshal {} into field users", users->type_name()));
  for (const auto& account : *users) {
    CryptoUser u;
    if (account.is_null()) {
      out.push_back(u);
      continue;
    }
    if (!account.is_object()) return fail(fmt::format("cannot unmarshal {} into a user", account.type_name()));
    struct {
      const char* key;
      std::string* into;
    } fields[] = {{"mail_cid", &u.MailCID}, {"display_name", &u.DisplayName}, {"luser_info", &u.Info}, {"user_id", &u.Id}};
    for (const auto& f : fields) {
      auto text = textField(account, f.key);
      if (!text) return fail(text.error());
      *f.into = std::move(*text);
    }
    if (auto device = account.find("device"); device != account.end() && !device->is_null()) u.Device = device->dump();
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

Status collectDriveStacktrace() {
  auto answer = put(driveClientURL("/log/stacktrace"));
  if (!answer) return fail(answer.error().wrap("Error calling log/stacktrace"));
  if (answer->status != 200) return fail(fmt::format("Error calling log/stacktrace status code {}", answer->status));
  return {};
}

Result<std::string> getCryptoUsersAPI() {
  auto answer = put(cryptoServiceURL("/get/accounts"));
  if (!answer) return fail(answer.error().wrap("Error calling get/accounts"));
  auto users = decodeAccounts(answer->body);
  if (!users) return fail(users.error().wrap("Error unmarshaling get/accounts's response to json"));
  std::string out;
  for (const auto& u : *users) {
    out += fmt::format("user_id: {}\tluser_info: {}\tdisplay_name: {}\tmail_cid: {}\tdevice: {}\n", quote(u.Id),
                       quote(u.Info), quote(u.DisplayName), quote(u.MailCID), quote(u.Device));
  }
  return out;
}

std::string driveBinaryPath() {
  std::string base = fs::Join(systemDriveRoot(), "Zembrix");
  if (!fs::Stat(base)) {
    const char* programFiles = std::getenv("PROGRAMFILES");
    base = fs::Join(programFiles != nullptr ? programFiles : "", "Zembrix");
  }
  return fs::Join(base, "filesync\\Zembrix_Client.exe");
}

Status statDriveBinaryPath() {
  auto info = fs::Stat(driveBinaryPath());
  if (!info) return fail(info.error());
  return {};
}

void zippinLogs(Zipper& zipper, std::ostream& err) {
  if (auto dumped = collectDriveStacktrace(); !dumped) {
    report(err, dumped.error().wrap("Error calling collectDriveStacktrace()"));
  }
  auto patterns = getPatterns();
  auto files = unGlob(patterns);

  zipper.Prefix = "";
  std::string listing = fmt::format("resolved username: {}\n\npatterns searched ({}):\n{}\n\nfiles matched ({}):\n{}\n",
                                    quote(zipper.user().Username), patterns.size(), joinLines(patterns), files.size(),
                                    joinLines(files));
  if (auto added = zipper.ZipContent("debug_log_patterns.txt", listing); !added) {
    report(err, added.error().wrap("Error zipping debug_log_patterns"));
  }

  zipper.Prefix = "logs";
  for (const auto& file : files) {
    if (auto added = zipper.ZipFile(file); !added) report(err, added.error().wrap("Err zipping file"));
  }

  auto accounts = getCryptoUsersAPI();
  std::string accountText =
      accounts ? *accounts : fmt::format("Error calling getCryptoUsersAPI(): {}\n{}", accounts.error().message(), "");
  if (auto added = zipper.ZipContent("get_crypto_users.txt", accountText); !added) {
    report(err, added.error().wrap("Error zipping getCryptoUsersAPI()"));
  }

  auto binary = statDriveBinaryPath();
  std::string binaryText = binary ? std::string("drive binary exists") : binary.error().message();
  if (auto added = zipper.ZipContent("check_drive_binary.txt", binaryText); !added) {
    report(err, added.error().wrap("Error zipping statDriveBinaryPath()"));
  }
}

}  // namespace zx::diagpack
