// The diagnostics pages over the loopback server with no user running, and the pieces they are
// made of: the value formats, the template set and the static file server.

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/net/test_conn.hpp"
#include "common/test_dir.hpp"
#include "provider/shell_extension_interface/httpserver/loopback_server_test.hpp"
#include "provider/shell_extension_interface/httpserver/static_files.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"

namespace zx::skyfold::httpserver {
namespace telemetry_ui_test {

namespace http = boost::beast::http;
using Fields = net::testing::Conn::Fields;

// The cases sit on the edges where a format changes: 999 against 1000, a zero denominator, a
// missing start and a start that lies in the future.
TEST(TelemetryFuncs, WriteValuesInTheirExactForms) {
  struct Case {
    std::string got, want;
  };
  for (const Case& c : {
           // 1005 checks the zero padding after the separator: the remainder 5 has to print as
           // "005". Uptimes split from the largest unit: 90061 s is 86400 + 3600 + 60 + 1, so "1d
           // 1h 1m 1s", and once a unit is shown, the zero units after it stay. 999999 bytes would
           // round to "1000.0 KB", so the next unit is expected, whereas 10^15 stays in TB because
           // no larger unit exists.
           Case{fmtNumber(999), "999"},
           Case{fmtNumber(1000), "1,000"},
           Case{fmtNumber(1234567), "1234,567"},
           Case{fmtNumber(1005), "1,005"},
           Case{fmtDuration(999), "999 ms"},
           Case{fmtDuration(1500), "1.50 s"},
           Case{fmtPercent(1, 3), "33.3%"},
           Case{fmtPercent(1, 0), "—"},
           Case{shortCommit("abcdefgh"), "abcdefg"},
           Case{shortCommit("abc"), "abc"},
           Case{fmtUptimeAt(0, 5000), "—"},
           Case{fmtUptimeAt(1000, 1000 + 3725'000), "1h 2m 5s"},
           Case{fmtUptimeAt(1000, 1000 + 3600'000), "1h 0m 0s"},
           Case{fmtUptimeAt(1000, 1000 + 59'000), "59s"},
           Case{fmtUptimeAt(1000, 1000 + 90061'000), "1d 1h 1m 1s"},
           Case{fmtUptimeAt(5000, 1000), "0s"},
           Case{fmtTimestamp(""), "—"},
           Case{fmtTimestamp("2024-03-05T07:08:09.5+02:00"), "2024-03-05 07:08:09"},
           Case{fmtTimestamp("2024-03-05T23:59:59Z"), "2024-03-05 23:59:59"},
           Case{fmtTimestamp("soon"), "soon"},
           Case{formatBytesHumanReadable(0), "0 B"},
           Case{formatBytesHumanReadable(-5), "0 B"},
           Case{formatBytesHumanReadable(999), "999 B"},
           Case{formatBytesHumanReadable(1000), "1.0 KB"},
           Case{formatBytesHumanReadable(1536), "1.5 KB"},
           Case{formatBytesHumanReadable(999999), "1.0 MB"},
           Case{formatBytesHumanReadable(1'000'000'000'000'000), "1000.0 TB"},
           Case{fmtBytes(2'500'000'000), "2.5 GB"},
       })
    EXPECT_EQ(c.got, c.want);
}

// One user id full of HTML characters is rendered both as an attribute value and as element text,
// because each place has to be escaped by the template.
TEST(TelemetryTemplates, BuiltInSetParsesAndEscapesEveryValueForItsPlace) {
  auto set = initTelemetryTemplates();
  ASSERT_TRUE(set) << set.error().message();
  ctemplate::TemplateDictionary data("user_list");
  // The single item is cloud locked and its id equals the selected id, so one row exercises both
  // the lock mark and the selected class.
  fillUserList(data, {{{"<b>\"x\"&", "C:\\r", true}}, "<b>\"x\"&"});
  net::HttpResponse w;
  ASSERT_TRUE(renderTemplate(w, "user_list", data, **set));
  EXPECT_NE(w.body.find("data-user-id=\"&lt;b&gt;&quot;x&quot;&amp;\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("<span class=\"user-id\">&lt;b&gt;&quot;x&quot;&amp;</span>"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("user-list-item selected"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("title=\"Cloud Locked\""), std::string::npos) << w.body;
  // No raw "<b>" may remain anywhere in the output, which also covers places the checks above do
  // not name.
  EXPECT_EQ(w.body.find("<b>"), std::string::npos) << w.body;

  // An unknown template name must come back as an error that names the template, not as an empty
  // page.
  auto missing = renderTemplate(w, "tab_nothing", data, **set);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to execute template tab_nothing"))
      << missing.error().message();
}

// Builds the folder up step by step, so that each load fails for exactly one reason until the set
// is complete, and then breaks it again with one bad file.
TEST(TelemetryTemplates, FolderSetNeedsBothFoldersAndParsesThem) {
  zx::testing::TestDir dir;
  // The folder is still empty, so the search for page templates fails first.
  auto none = loadTemplatesFromFilesystem(dir.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("failed to parse templates from filesystem"))
      << none.error().message();

  // This creates the partials folder too, but without a file in it; an empty folder has to fail
  // just as a missing one does.
  std::filesystem::create_directories(dir.path() + "/templates/partials");
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // the next load reads it. The AUTOESCAPE line makes ctemplate escape the values by context;
  // without it "a<b" would come out raw.
  std::ofstream(dir.path() + "/templates/page.tmpl") << "{{%AUTOESCAPE context=\"HTML\"}}<p>{{X}}</p>{{>PART}}";
  auto noPartials = loadTemplatesFromFilesystem(dir.path());
  ASSERT_FALSE(noPartials);
  EXPECT_TRUE(noPartials.error().message().starts_with("failed to parse partial templates from filesystem"));

  std::ofstream(dir.path() + "/templates/partials/part.tmpl") << "{{%AUTOESCAPE context=\"HTML\"}}<i>{{Y}}</i>";
  auto set = loadTemplatesFromFilesystem(dir.path());
  ASSERT_TRUE(set) << set.error().message();
  ctemplate::TemplateDictionary data("page");
  data.SetValue("X", "a<b");
  auto* part = data.AddIncludeDictionary("PART");
  // Templates are addressed by file name without folder or extension, so partials/part.tmpl is
  // just "part".
  part->SetFilename("part");
  part->SetValue("Y", "c&d");
  std::string out;
  ASSERT_TRUE((*set)->expand("page", data, out));
  // Both the page's value and the partial's value are escaped, each under its own file's
  // AUTOESCAPE line.
  EXPECT_EQ(out, "<p>a&lt;b</p><i>c&amp;d</i>");

  // A section that is never closed does not parse, and one such file fails the whole load.
  std::ofstream(dir.path() + "/templates/broken.tmpl") << "{{#OPEN}}";
  EXPECT_FALSE(loadTemplatesFromFilesystem(dir.path()));
}

// Sets the raw target and the path to the same text. Tests of encoded requests overwrite the
// target afterwards, so that the two differ as they do once a server has decoded the path.
net::HttpRequest staticRequest(const std::string& target, Fields headers = {}) {
  net::HttpRequest r;
  r.method = "GET";
  r.target = target;
  r.path = target;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Runs against the embedded files without a server, so statuses, headers and bodies are read
// straight from the response.
TEST(StaticFiles, ServeTypesConditionalAndRangeRequestsAndListings) {
  const StaticSource source = embeddedStaticSource(telemetryStaticFS(), "static");
  auto css = serveStatic(source, staticRequest("/telemetry/static/telemetry.css"));
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(css.headers.get("Content-Type").value_or(""), "text/css; charset=utf-8");
  // A whole file arrives in shared_body, while the ranges below arrive in body; each check has to
  // read the right one.
  ASSERT_TRUE(css.shared_body);
  const std::string etag(css.headers.get("ETag").value_or(""));
  ASSERT_FALSE(etag.empty());
  // Sending the tag back unchanged means the copy is current, so 304 is expected.
  EXPECT_EQ(serveStatic(source, staticRequest("/telemetry/static/telemetry.css", {{"If-None-Match", etag}})).status,
            304);

  const std::string& whole = *css.shared_body;
  auto part = serveStatic(source, staticRequest("/telemetry/static/telemetry.css", {{"Range", "bytes=2-5"}}));
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are inclusive: 2-5 is four bytes starting at offset 2.
  EXPECT_EQ(part.body, whole.substr(2, 4));
  EXPECT_EQ(part.headers.get("Content-Range").value_or(""), fmt::format("bytes 2-5/{}", whole.size()));
  // A range without a start counts from the end, so this asks for the last three bytes.
  auto tail = serveStatic(source, staticRequest("/telemetry/static/telemetry.css", {{"Range", "bytes=-3"}}));
  EXPECT_EQ(tail.body, whole.substr(whole.size() - 3));
  // Offsets start at 0, so the file's size is the first offset past its end and nothing can be
  // served from there.
  auto outside = serveStatic(
      source, staticRequest("/telemetry/static/telemetry.css", {{"Range", fmt::format("bytes={}-", whole.size())}}));
  EXPECT_EQ(outside.status, 416);
  // A range of an older copy gives the whole file.
  EXPECT_EQ(serveStatic(source, staticRequest("/telemetry/static/telemetry.css",
                                              {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}))
                .status,
            200);

  auto js = serveStatic(source, staticRequest("/telemetry/static/tabs.js"));
  EXPECT_EQ(js.headers.get("Content-Type").value_or(""), "text/javascript; charset=utf-8");
  // The folder path itself, with its trailing slash, answers with a listing whose links are
  // relative to it.
  auto listing = serveStatic(source, staticRequest("/telemetry/static/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"htmx.min.js\">htmx.min.js</a>"), std::string::npos) << listing.body;
  EXPECT_EQ(serveStatic(source, staticRequest("/telemetry/static/nothing.css")).status, 404);
  // The raw path must carry the prefix as well.
  auto encoded = staticRequest("/telemetry/static/tabs.js");
  // The path still has the plain prefix; only the raw target hides a slash as %2F, and that alone
  // has to give 404.
  encoded.target = "/telemetry%2Fstatic/tabs.js";
  EXPECT_EQ(serveStatic(source, encoded).status, 404);
}

// Size and digest pin the embedded script byte for byte. Replacing it means updating both here,
// and the same digest where the script is fetched over HTTP in ViewsAnswerTheirStatusesAndTexts.
TEST(StaticFiles, TheBuiltInHtmxIsTheReleasedFile) {
  auto htmx = FindEmbeddedFile(telemetryStaticFS(), "static/htmx.min.js");
  ASSERT_NE(htmx, nullptr);
  EXPECT_EQ(htmx->data.size(), 47755u);
  EXPECT_EQ(digest::sha256_hex(htmx->data), "b3bdcf5c741897a53648b1207fff0469a0d61901429ba1f6e88f98ebd84e669e");
  // The licence text has to stay embedded next to the script.
  EXPECT_NE(FindEmbeddedFile(telemetryStaticFS(), "static/htmx.LICENSE"), nullptr);
}

TEST(StaticFiles, AFolderCannotBeLeftThroughEncodedDots) {
  zx::testing::TestDir dir;
  std::filesystem::create_directories(dir.path() + "/static");
  std::ofstream(dir.path() + "/static/a.css") << "body{}";
  // This file lies one level above the served folder, so only a path that climbs out could reach
  // it.
  std::ofstream(dir.path() + "/secret.txt") << "secret";
  const StaticSource source = folderStaticSource(dir.path() + "/static");
  auto css = serveStatic(source, staticRequest("/telemetry/static/a.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_FALSE(css.headers.get("Last-Modified").value_or("").empty());
  const std::string modified(css.headers.get("Last-Modified").value_or(""));
  // Files from a folder carry a modification time. Sending that same time back means nothing
  // changed since, so the answer is 304.
  EXPECT_EQ(serveStatic(source, staticRequest("/telemetry/static/a.css", {{"If-Modified-Since", modified}})).status,
            304);
  auto climbed = staticRequest("/telemetry/static/../secret.txt");
  // The path holds the decoded dots and the target the encoded ones, as for a request that spells
  // ".." as %2e%2e. Neither form may reach the file outside.
  climbed.target = "/telemetry/static/%2e%2e/secret.txt";
  EXPECT_EQ(serveStatic(source, climbed).status, 404);
}

struct Reply {
  int status = 0;
  std::string body, contentType;
};

// Gives tests a running loopback server whose user map starts empty; a test that needs a user
// stores one itself.
class PagesWithoutUsers : public testing::LoopbackServer {
 protected:
  // Opens a new connection for each request, so no request depends on the state of an earlier one.
  Reply get(const std::string& target, Fields fields = {}) const {
    net::testing::Conn conn(port);
    auto res = conn.send(http::verb::get, target, {}, std::move(fields));
    return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
  }
};

TEST_F(PagesWithoutUsers, FrameWaitsForUsersWithItsTabsDisabled) {
  auto page = get("/telemetry");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  for (std::string part :
       {"<title>Telemetry</title>", "data-selected-user=\"\"", "id=\"user-list\"", "No users connected - waiting...",
        "hx-get=\"/telemetry?view=users\"", "hx-trigger=\"every 5s\"",
        "Last refreshed: <span id=\"refresh-time\">just now</span>", "id=\"tab-panel\"",
        "Select a user to view telemetry data", "src=\"/telemetry/static/htmx.min.js\""})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  // The page must load nothing from another host, so that it also works offline.
  EXPECT_EQ(page.body.find("https://"), std::string::npos);
  std::size_t at = 0, disabled = 0;
  std::string order;
  // Walks the tab buttons in page order and collects each name, with "+" after those that refresh
  // themselves. Order, names and refresh flags are then compared as one string.
  while ((at = page.body.find("<button type=\"button\" class=\"tab", at)) != std::string::npos) {
    // The cut stops before the closing ">", so a disabled button's text ends in " disabled".
    const std::string tag = page.body.substr(at, page.body.find('>', at) - at);
    // 15 is the length of data-tab-name=" up to and including the quote, so name points at the
    // first character of the value.
    const auto name = tag.find("data-tab-name=\"") + 15;
    order += tag.substr(name, tag.find('"', name) - name) +
             (tag.find("data-auto-refresh=\"true\"") != std::string::npos ? "+ " : " ");
    disabled += tag.ends_with(" disabled");
    // Steps past the start of this match; otherwise the next search would find the same button
    // forever.
    ++at;
  }
  // This has to follow kTabs: a tab added, moved or given another refresh flag there changes this
  // string, and its number changes the count below.
  EXPECT_EQ(order, "system-info+ overview+ hydration+ events+ metrics+ dry-run query restore export-logs ");
  EXPECT_EQ(disabled, 9u);
  EXPECT_EQ(get("/telemetry/").status, 200);

  // The server's own address leads there, and only that path: others stay unknown.
  net::testing::Conn conn(port);
  auto root = conn.send(http::verb::get, "/", {}, {});
  EXPECT_EQ(root.result_int(), 302u);
  EXPECT_EQ(root[http::field::location], "/telemetry");
  EXPECT_EQ(get("/bogus").status, 404);
}

TEST_F(PagesWithoutUsers, ViewsAnswerTheirStatusesAndTexts) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Bodies are compared whole, including the newline that ends each error text. The
  // /telemetry/staticx case shows that a path merely beginning like the static folder is not
  // served from it.
  for (const Case& c : {
           Case{"/telemetry?view=overview", 400, "missing user parameter\n"},
           Case{"/telemetry?view=overview&user=nobody", 404, "user not found\n"},
           Case{"/telemetry?view=bogus", 400, "Invalid view parameter\n"},
           Case{"/telemetry/staticx", 404, "404 page not found\n"},
           Case{"/telemetry?view=export-logs", 400, "missing user parameter\n"},
       }) {
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  auto users = get("/telemetry?view=users");
  EXPECT_EQ(users.status, 200);
  EXPECT_NE(users.body.find("No users connected - waiting..."), std::string::npos);
  // The export tab names what a download would take in the running mode, for any user id.
  auto exportTab = get("/telemetry?view=export-logs&user=a%26b");
  EXPECT_EQ(exportTab.status, 200);
  // "a%26b" decodes to "a&b", an id no running user has, yet the tab renders because this view
  // only needs a nonempty id. The id must be escaped differently in each place: with a backslash
  // and then as HTML in the pattern, as HTML alone in the file name, and percent-encoded in the
  // link.
  for (std::string part : {"skyfold_dev.log", "filesync_dev.log", "^Skyfold_dev_a\\&amp;b", "download=\"logs_a&amp;b.zip\"",
                           "href=\"/user/export-logs?user_id=a%26b\"", "data-collapse-id=\"user-files\""})
    EXPECT_NE(exportTab.body.find(part), std::string::npos) << part << "\n" << exportTab.body;
  auto query = get("/telemetry?view=query");
  EXPECT_EQ(query.status, 200);
  EXPECT_NE(query.body.find("Query entry events and state"), std::string::npos);
  auto js = get("/telemetry/static/tabs.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_NE(js.body.find("telemetry-collapse-state"), std::string::npos);
  auto htmx = get("/telemetry/static/htmx.min.js");
  // The digest is that of the embedded file, so the server has to deliver the script unaltered.
  EXPECT_EQ(digest::sha256_hex(htmx.body), "b3bdcf5c741897a53648b1207fff0469a0d61901429ba1f6e88f98ebd84e669e");
}

// Two separate checks are covered: request headers that reveal another site, and the htmx mark
// that the action routes require.
TEST_F(PagesWithoutUsers, CrossSitePagesAndUnmarkedActionsAreRefused) {
  EXPECT_EQ(get("/telemetry", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(get("/telemetry/static/tabs.js", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(get("/telemetry", {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
  // A foreign Origin does not block routes that only read, such as a stylesheet or the user list.
  EXPECT_EQ(get("/telemetry/static/telemetry.css", {{"Origin", "http://x.test"}}).status, 200);
  EXPECT_EQ(get("/telemetry?view=users", {{"Origin", "http://x.test"}}).status, 200);
  // For an action the foreign Origin is refused even though the mark is present, so the mark does
  // not override that check.
  EXPECT_EQ(get("/telemetry/cancel-file-job", {{"Origin", "http://x.test"}, {"HX-Request", "true"}}).status, 403);

  auto unmarked = get("/telemetry/cancel-file-job?coll_id=abc");
  EXPECT_EQ(unmarked.status, 403);
  // With the mark the request reaches the handler, which rejects "abc" as an id. The failure comes
  // as a fragment with status 200, since htmx by default does not swap in error replies.
  auto marked = get("/telemetry/cancel-file-job?coll_id=abc", {{"HX-Request", "true"}});
  EXPECT_EQ(marked.status, 200);
  EXPECT_NE(marked.body.find("#dc2626"), std::string::npos) << marked.body;
  EXPECT_NE(marked.body.find(">invalid coll_id parameter"), std::string::npos) << marked.body;
}

// The overview's job cards: fullest job first, each with its Cancel form; without an answer from
// the drive client the cards are empty and the rest of the overview still shows.
TEST_F(PagesWithoutUsers, OverviewListsTheDriveClientsJobsFullestFirst) {
  auto info = std::make_shared<usercontext::UserInfo>();
  info->UserID = "u@x.test";
  // The fake below captures this by reference, so changing it later switches the stored user's
  // drive client from answering to failing without storing a new context.
  bool answering = true;
  drivehttp::DriveInterfaceFuncs funcs;
  funcs.GetFileJobStatus = [&](const Context&, const drivehttp::Form& form, std::string_view,
                               std::string_view route) -> Result<std::string> {
    EXPECT_EQ(route, "/cloud/file/status");
    if (!answering) return fail("connection refused");
    auto op = form.find("file_op");
    // Jobs are asked for by operation. JSON null for updates stands for no jobs, and it has to
    // give the empty card rather than an error.
    if (op != form.end() && std::get<std::string>(op->second) == "UPDATE") return "null";
    auto job = [](double percent, const std::string& path) {
      return nlohmann::json{{"coll_id", "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"},
                            {"entry_id", "1a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"},
                            {"file_version", ""},
                            {"file_path", path},
                            {"status", "RUNNING"},
                            {"cloud_file_op", "UPLOAD"},
                            {"request_id", "r"},
                            {"percentage", percent},
                            {"last_modification_date", ""},
                            {"max_retry", 3},
                            {"user_id", "u@x.test"},
                            {"trace", "t"}};
    };
    // The slower job comes first in the answer, so the expected order can only come from sorting.
    // 87.54 checks rounding to one decimal, and the tags in its path check escaping.
    return nlohmann::json::array({job(20, "C:\\slow.txt"), job(87.54, "C:\\<b>fast</b>.txt")}).dump();
  };
  // The key equals UserInfo's UserID, as the lookup by the "user" parameter goes by the key.
  users.Store(info->UserID,
              usercontext::NewUserContext({.Ctx = Context::background(), .UserInfo = info, .DriveFuncs = funcs}));

  auto overview = get("/telemetry?view=overview&user=u%40x.test");
  ASSERT_EQ(overview.status, 200) << overview.body;
  const std::string& page = overview.body;
  const auto fast = page.find("C:\\&lt;b&gt;fast&lt;/b&gt;.txt"), slow = page.find("C:\\slow.txt");
  ASSERT_NE(fast, std::string::npos) << page;
  ASSERT_NE(slow, std::string::npos) << page;
  // Positions in the page stand for the order of the cards: the job at 87.54 percent has to come
  // before the one at 20.
  EXPECT_LT(fast, slow);
  for (std::string part :
       {"style=\"width: 87.5%\"", "<span class=\"value\">87.5%</span>", "<span class=\"value\">20.0%</span>",
        "hx-get=\"/telemetry/cancel-file-job\"", "name=\"coll_id\" value=\"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9\"",
        "name=\"entry_id\" value=\"1a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9\"", "name=\"file_op\" value=\"UPLOAD\"",
        "name=\"user_id\" value=\"u@x.test\"", "No active update job", "No files in special states"})
    EXPECT_NE(page.find(part), std::string::npos) << part;

  // From here on the drive client fails. The page must still answer 200, with the upload card
  // empty and the queue section present.
  answering = false;
  auto without = get("/telemetry?view=overview&user=u%40x.test");
  ASSERT_EQ(without.status, 200);
  EXPECT_NE(without.body.find("No active upload job"), std::string::npos);
  EXPECT_NE(without.body.find("Local Changes Queue"), std::string::npos);
}

// Disk mode reads the templates per render: with none under the working folder the views fail,
// though the built-in set let the routes be registered.
TEST(PagesFromDisk, WithoutTheTemplateFolderViewsAnswer500) {
  zx::testing::TestDir dir;
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end for the tests that follow.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ::setenv("No_EMBED_STATIC_FILES", "1", 1);
  ::setenv("SKYFOLD_PORT", "0", 1);
  UserContextMap users;
  // Port 0 lets the system pick a free port, which the test reads back through Port(). The port
  // variable is cleared right after the start, while the one that selects disk mode stays set
  // until the requests are done.
  auto running = RunHTTPServer("dev", users);
  ::unsetenv("SKYFOLD_PORT");
  ASSERT_TRUE(running);
  // Even the query view, which needs no user data, fails, because the template itself cannot be
  // loaded.
  for (std::string target : {"/telemetry", "/telemetry?view=users", "/telemetry?view=query"}) {
    net::testing::Conn conn((*running)->Port());
    auto res = conn.send(http::verb::get, target, {}, {});
    EXPECT_EQ(res.result_int(), 500u) << target;
    EXPECT_NE(res.body().find("failed to load templates from filesystem"), std::string::npos) << res.body();
  }
  net::testing::Conn conn((*running)->Port());
  // Static files come from the working folder in this mode as well, so the script that the
  // embedded set contains is not found.
  EXPECT_EQ(conn.send(http::verb::get, "/telemetry/static/tabs.js", {}, {}).result_int(), 404u);
  (*running)->Shutdown();
  ::unsetenv("No_EMBED_STATIC_FILES");
  std::filesystem::current_path(before);
}

}  // namespace telemetry_ui_test
}  // namespace zx::skyfold::httpserver
