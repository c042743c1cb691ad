#include "platform/com/local_wire.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/win32/guid_text.hpp"

namespace zx::platform::com::local {
namespace {

using nlohmann::json;

constexpr std::pair<Method, std::string_view> kMethodNames[] = {
    {Method::GetItemProperties, "GetItemProperties"}, {Method::GetStatusUISource, "GetStatusUISource"},
    {Method::Create, "Create"}, {Method::Menu, "Menu"}, {Method::InvokeSubCommand, "InvokeSubCommand"}};

constexpr std::string_view MethodName(Method m) {
  for (const auto& [method, name] : kMethodNames) {
    if (method == m) return name;
  }
  return "";
}

Result<HRESULT> HResultOf(const std::string& text) {
  try {
    std::size_t used = 0;
    auto value = std::stoul(text, &used, 16);
    if (used != text.size() || value > 0xFFFFFFFFul) return fail("bad HRESULT " + text);
    return static_cast<HRESULT>(static_cast<std::uint32_t>(value));
  } catch (const std::exception&) {
    return fail("bad HRESULT " + text);
  }
}

}  // namespace

std::string RequestJson(const Request& r) {
  return json{{"clsid", win32::GUIDToString(r.clsid)},
              {"iid", win32::GUIDToString(r.iid)},
              {"method", MethodName(r.method)},
              {"argument", r.argument},
              {"paths", r.paths},
              {"title", r.title}}
      .dump();
}

Result<Request> RequestFrom(std::string_view line) {
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return fail("bad request");
  try {
    Request r;
    r.clsid = win32::GUIDFromString(j.at("clsid").get<std::string>());
    r.iid = win32::GUIDFromString(j.at("iid").get<std::string>());
    const auto method = j.at("method").get<std::string>();
    const auto* known = std::find_if(std::begin(kMethodNames), std::end(kMethodNames),
                                     [&](const auto& entry) { return entry.second == method; });
    if (known == std::end(kMethodNames)) return fail("unknown method " + method);
    r.method = known->first;
    r.argument = j.at("argument").get<std::string>();
    r.paths = j.value("paths", std::vector<std::string>{});
    r.title = j.value("title", "");
    return r;
  } catch (const json::exception& e) {
    return fail(fmt::format("bad request: {}", e.what()));
  }
}

std::string AnswerJson(const Answer& a) {
  json j = json::object();
  j["hr"] = HResultText(a.hr);
  if (!a.failedCall.empty()) {
    j["failedCall"] = a.failedCall;
    return j.dump();
  }
  if (a.method == Method::Menu) {
    j["state"] = a.state;
    json list = json::array();
    for (const auto& c : a.subCommands) list.push_back({{"title", c.title}, {"canonicalName", c.canonicalName}});
    j["subCommands"] = std::move(list);
    return j.dump();
  }
  j["outNull"] = a.outNull;
  if (!win32::FAILED(a.hr)) {
    json list = json::array();
    for (const auto& p : a.properties) list.push_back({{"id", p.id}, {"value", p.value}, {"iconResource", p.iconResource}});
    j["properties"] = std::move(list);
  }
  return j.dump();
}

Result<Answer> AnswerFrom(std::string_view line) {
  json j = json::parse(line, nullptr, false);
  if (!j.is_object()) return fail("bad answer from the local server");
  try {
    Answer a;
    auto hr = HResultOf(j.at("hr").get<std::string>());
    if (!hr) return fail(hr.error());
    a.hr = *hr;
    a.failedCall = j.value("failedCall", "");
    a.outNull = j.value("outNull", false);
    if (j.contains("subCommands")) {
      a.method = Method::Menu;
      a.state = j.at("state").get<std::uint32_t>();
      for (const auto& c : j.at("subCommands")) {
        a.subCommands.push_back({c.at("title").get<std::string>(), c.at("canonicalName").get<std::string>()});
      }
    }
    for (const auto& p : j.value("properties", json::array())) {
      a.properties.push_back(
          {p.at("id").get<std::int32_t>(), p.at("value").get<std::string>(), p.at("iconResource").get<std::string>()});
    }
    return a;
  } catch (const json::exception& e) {
    return fail(fmt::format("bad answer from the local server: {}", e.what()));
  }
}

}  // namespace zx::platform::com::local
