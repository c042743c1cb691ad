// Decodes a 5000-entry "/browse/dir/paginated" reply into BrowseDirResponsePaginated, as the
// provider does with every page it lists, and prints entries per second beside nlohmann's parse
// alone of the same bytes in the same run (the machine's limit for this decoder; goal: at least
// 50 % of it).
//
//   drivehttp_browse_bench [entries]   (5000 when not given)

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/base64.hpp"
#include "provider/drive_interface/drivetype/browse.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zx::bench::Seconds;

// The shortest of these rounds is the figure, so a round slowed by cold caches or other work does
// not set it.
constexpr int kRounds = 20;

// A page as the drive client writes it: ids in padded base64url, versions in standard base64.
std::string browseReply(std::size_t entries) {
  // The bytes depend on the seed alone, so each run builds the same page. The salts 1 to 4 are
  // smaller than the factor 7919, which keeps the seeds apart: entry 1 takes seed 7921 for its id
  // and 7922 for its maintainer. 16 bytes become 24 characters with padding.
  auto id = [](std::size_t i, std::uint64_t salt) {
    return zx::base64::encode(zx::bench::RandomBytes(16, i * 7919 + salt), zx::base64::Variant::url);
  };
  const nlohmann::json acl = {{"nodeID", id(0, 1)}, {"acl_reader", true}, {"acl_writer", true}, {"reader", true},
                              {"writer", true},     {"viewer", true},     {"shareable", true},  {"expiration", ""}};
  // An explicit array, because a default json value is null and a page of 0 entries would then
  // carry null instead of an empty list.
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < entries; ++i) {
    // Entries 0, 10, 20 and so on are folders, 500 of 5000; the acl object is the same in each
    // entry.
    list.push_back({{"id", id(i, 2)},
                    {"name", fmt::format("report-{:05}.pdf", i)},
                    {"type", i % 10 == 0 ? "DIR" : "FILE"},
                    {"deleted", false},
                    {"localSyncStatus", 1},
                    {"size", 1000 + i * 37},
                    {"lastModificationDate", "2024-05-01T10:20:30Z"},
                    {"acl", acl},
                    {"lockInfo", {{"lockedByUserId", ""}, {"lockedByDeviceId", ""}, {"lockedAt", ""}, {"canForceUnlockAt", ""}}},
                    {"linkedCollectionID", ""},
                    {"linkedCollRootID", ""},
                    {"maintainerID", id(i, 3)},
                    {"version", zx::base64::encode(zx::bench::RandomBytes(32, i))},
                    {"deleted_at", 0}});
  }
  return nlohmann::json{{"acl", acl},
                        {"entries", list},
                        {"path", nlohmann::json::array({{{"id", id(0, 4)}, {"name", "root"}}})},
                        {"total_count", entries},
                        {"next_seq", entries},
                        {"next_subseq", 0}}
      .dump();
}

// Gives the shortest time of once() in seconds. The first false from once() ends the rounds with
// -1, which a steady clock cannot measure, so callers recognise failure by the sign.
template <class F>
double bestOf(F&& once) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = Clock::now();
    if (!once()) return -1;
    const double s = Seconds(Clock::now() - t0);
    // The first round must be taken as it is: best starts at 0, and no time is below that.
    if (round == 0 || s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 5000;
  zx::bench::Args commandLine("Decodes a /browse/dir/paginated reply, beside nlohmann's parse alone of the same bytes");
  commandLine.Number("entries", entries, "entries in the reply");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  const std::string body = browseReply(entries);

  const double decode = bestOf([&] {
    // The page is freed when the lambda returns, within the timed span, just as the parse below
    // frees its tree, so both figures include the release.
    auto page = zx::skyfold::drivetype::DecodeBrowseDirResponse(body);
    if (!page || page->Entries.size() != entries) {
      fmt::print(stderr, "decode failed: {}\n", page ? "wrong entry count" : page.error().message());
      return false;
    }
    return true;
  });
  const double parse = bestOf([&] { return nlohmann::json::parse(body).contains("entries"); });
  if (decode < 0 || parse < 0) return zx::bench::Fail("the reply did not decode");

  // With equal entry counts the ratio depends on the times alone: a 20 ms decode beside a 12 ms
  // parse gives 250,000 against about 416,667 entries/s, or 60 %.
  const double decodeRate = static_cast<double>(entries) / decode, parseRate = static_cast<double>(entries) / parse;
  fmt::print("reply of {} entries, {:.1f} KiB\n", entries, static_cast<double>(body.size()) / 1024);
  fmt::print("BrowseDirResponsePaginated decode  {:>12.0f} entries/s\n", decodeRate);
  fmt::print("nlohmann parse alone (the limit)   {:>12.0f} entries/s\n", parseRate);
  fmt::print("decode at {:.0f} % of the parse alone (goal: at least 50 %)\n", 100 * decodeRate / parseRate);
  return 0;
}
