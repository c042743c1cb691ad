#include "drive/filesync_daemon/ediscovery/siem.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "common/close_on_exec.hpp"
#include "common/rfc3339.hpp"

namespace zx::ediscovery {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SiemClient::Connection {
  asio::io_context io;
  tcp::socket socket{io};
};

namespace {

// The collector splits messages on line feeds and the message carries decrypted names and
// user text: no control character may reach it.
std::string withoutControls(std::string_view field) {
  std::string out(field);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  return out;
}

}  // namespace

std::string syslogTimestamp(std::string_view entryTS) {
  // Exactly "YYYY-MM-DD HH:MM:SS.ffffff".
  constexpr std::size_t kLength = 26;
  if (entryTS.size() != kLength || entryTS[10] != ' ' || entryTS[19] != '.') return "-";
  std::string text(entryTS);
  text[10] = 'T';
  auto t = rfc3339::parse(text, rfc3339::Zone::optional_utc);
  if (!t) return "-";
  auto ms = std::chrono::floor<std::chrono::milliseconds>(*t);
  return rfc3339::format_utc(ms, rfc3339::Fraction::trimmed);
}

SiemClient::SiemClient(std::unique_ptr<Connection> c) : connection(std::move(c)) {}
SiemClient::~SiemClient() = default;

std::string SiemClient::DefaultFormatter(const activitylogs::LogEntry& loginfo, std::string_view content) const {
  return fmt::format("<6>1 {} - ZEMBRIX - - - {} | {} | {} | {}", syslogTimestamp(loginfo.EntryTS),
                     withoutControls(loginfo.Topic), withoutControls(loginfo.Action),
                     withoutControls(loginfo.UserInfo.UserID), withoutControls(content));
}

Status SiemClient::Send(std::string_view text) {
  boost::system::error_code ec;
  asio::write(connection->socket, asio::buffer(text.data(), text.size()), ec);
  if (ec) return fail(Error("write to siem server: " + ec.message()));
  return {};
}

Status SiemClient::Close() {
  boost::system::error_code ec;
  connection->socket.shutdown(tcp::socket::shutdown_both, ec);
  connection->socket.close(ec);
  if (ec) return fail(Error("close siem connection: " + ec.message()));
  return {};
}

Result<std::unique_ptr<SiemClient>> CreateLockedWriter(std::string_view serverAddress) {
  auto colon = serverAddress.rfind(':');
  if (colon == std::string_view::npos) return fail(Error(fmt::format("dial tcp {}: missing port in address", serverAddress)));
  std::string host(serverAddress.substr(0, colon));
  std::string port(serverAddress.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto c = std::make_unique<SiemClient::Connection>();
  boost::system::error_code ec;
  tcp::resolver resolver(c->io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (!ec) asio::connect(c->socket, endpoints, ec);
  if (ec) return fail(Error(fmt::format("dial tcp {}: {}", serverAddress, ec.message())));
  SetCloseOnExec(c->socket.native_handle());
  return std::make_unique<SiemClient>(std::move(c));
}

}  // namespace zx::ediscovery
