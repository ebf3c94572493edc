/*
 * Checks the embedded console in two layers. The first group of tests calls the lookup and the
 * response builder in process, on the tree compiled into the test. The second starts a server
 * process for each test and asks it through curl, so routing, path decoding, fixed headers and
 * both HTTP versions take part. Both layers compare bytes with the build folder on disk, which
 * must therefore exist at run time and come from the same build as the embedded tree.
 */
#include "ai-server/console/console_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "embedded/console.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::read_file;

const fs::path build_tree = ::tavrin::test_paths::build_root() / "ai-server/web-console";

// The name of the one built asset that starts with `prefix` and ends with `suffix`.
std::string asset_named(std::string_view prefix, std::string_view suffix) {
  // The first match in tree order is returned. That there is just one is shown by the tree test
  // below, not here.
  for (const auto& file : embedded::console().files()) {
    const std::string_view path = file.path;
    if (path.starts_with(prefix) && path.ends_with(suffix)) return std::string(path);
  }
  // ADD_FAILURE marks the test as failed and goes on; a fatal ASSERT can't be used in a function
  // that returns a value.
  ADD_FAILURE() << "no asset " << prefix << "…" << suffix;
  return {};
}

// A header of a curl answer, its name compared without case.
std::optional<std::string> header(const testing::CurlResult& answer, std::string_view name) {
  // Lengths are compared before characters because this form of std::equal has no end for its
  // second range and would read past a shorter name. Of repeated headers the first is returned.
  for (const auto& [key, value] : answer.headers)
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return value;
  return std::nullopt;
}

TEST(ConsoleFiles, TreeHoldsExactlyThePageAndItsSixAssets) {
  const auto files = embedded::console().files();
  // The rows below match separate sets of names and each must match one file, so with this count
  // no unexpected file can hide in the tree.
  ASSERT_EQ(files.size(), 7u);
  const struct {
    std::string_view prefix, suffix, type;
  } expected[] = {
      {"assets/128x128-", ".png", "image/png"},
      {"assets/32x32-", ".png", "image/png"},
      {"assets/ThirdPartyLicenses-", ".js", "text/javascript; charset=utf-8"},
      {"assets/index-", ".css", "text/css; charset=utf-8"},
      {"assets/index-", ".js", "text/javascript; charset=utf-8"},
      {"assets/tavrin-logo-", ".webp", "image/webp"},
      {"index.html", "", "text/html; charset=utf-8"},
  };
  for (const auto& row : expected) {
    std::vector<const platform::EmbeddedFile*> matching;
    for (const auto& file : files)
      if (file.path.starts_with(row.prefix) && file.path.ends_with(row.suffix)) matching.push_back(&file);
    // Fatal, because the next lines read the first element. The index row has an empty suffix,
    // which fits any ending, so there the prefix alone decides.
    ASSERT_EQ(matching.size(), 1u) << row.prefix << "…" << row.suffix;
    EXPECT_EQ(matching[0]->content_type, row.type) << matching[0]->path;
    EXPECT_EQ(matching[0]->bytes, read_file(build_tree / matching[0]->path)) << matching[0]->path;
  }
}

TEST(ConsoleFiles, LookupComparesComponentsAndNeverLeavesTheTree) {
  const std::string script = asset_named("assets/index-", ".js");
  // Cuts off the folder name so that the rows can put another separator or spelling before the
  // same file name.
  const std::string file = script.substr(std::string_view("assets/").size());
  // An empty component is refused unless it trails: "assets//x" splits into "assets", "" and "x"
  // and fails, while "assets/x/" loses its last separator and is found. A leading slash fails
  // because it makes the first component empty.
  const struct {
    std::string path;
    bool found;
  } rows[] = {
      {script, true},
      {"assets\\" + file, true},
      {script + "/", true},
      {script + "\\\\", true},
      {"index.html", true},
      {"assets", false},
      {"assets/", false},
      {"", false},
      {"/", false},
      {"/" + script, false},
      {"assets//" + file, false},
      {"assets/../index.html", false},
      {"assets\\..\\index.html", false},
      {"assets/./" + file, false},
      {script + ".map", false},
      {"Index.html", false},
      {"ASSETS/" + file, false},
  };
  for (const auto& row : rows) {
    const platform::EmbeddedFile* found = find_console_file(embedded::console(), row.path);
    EXPECT_EQ(found != nullptr, row.found) << row.path;
  }
}

TEST(ConsoleFiles, FileAnswerBorrowsTheEmbeddedBytes) {
  const std::string script = asset_named("assets/index-", ".js");
  const HttpResponse answer = console_asset_response(script);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "text/javascript; charset=utf-8");
  ASSERT_TRUE(answer.static_body.has_value());
  // Compares addresses, not contents: a copy with equal bytes would fail here.
  EXPECT_EQ(answer.static_body->data(), embedded::console().find(script)->bytes.data());
  EXPECT_TRUE(answer.body.empty());
}

TEST(ConsoleFiles, MissingFileOrFolderIsAnEmpty404WithoutContentType) {
  for (std::string_view path : {"assets", "assets/", "assets/missing", "nothing/index.html"}) {
    const HttpResponse answer = console_asset_response(path);
    EXPECT_EQ(answer.status, 404u) << path;
    EXPECT_FALSE(answer.header("content-type").has_value()) << path;
    EXPECT_TRUE(answer.body_bytes().empty()) << path;
  }
}

// The built server answers the console as a browser meets it.
class ConsoleServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the start and handed to the server, so the ready line can be
    // compared in full.
    port_ = tavrin::testing::free_port();
    server_.emplace(std::vector<std::string>{"--data-dir", data_.string(), "--port", std::to_string(port_)},
                    tavrin::testing::test_server_launch({}));
    // No request is sent before this line arrives. A fatal failure in SetUp makes GoogleTest skip
    // the test body, but TearDown still runs.
    ASSERT_EQ(server_->read_line(60s), "SERVER_READY port=" + std::to_string(port_) + " transport=http")
        << server_->stderr_text();
  }
  void TearDown() override {
    if (!server_) return;
    server_->signal(SIGTERM);
    server_->wait(30s);
  }

  testing::CurlResult get(const std::string& path, std::vector<std::string> extra = {}) const {
    extra.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return testing::run_curl(extra);
  }

  fs::path data_ = tavrin::testing::temp_folder("console-server");
  unsigned short port_ = 0;
  std::optional<tavrin::testing::ServerProcess> server_;
};

TEST_F(ConsoleServer, EveryPagePathAnswersTheIndexWithTheSecurityHeaders) {
  const std::string index = read_file(build_tree / "index.html");
  for (const std::string path : {"/", "/settings/https", "/about/licenses", "/login"}) {
    const auto answer = get(path);
    EXPECT_EQ(answer.status, 200u) << path;
    EXPECT_EQ(answer.body, index) << path;
    EXPECT_EQ(header(answer, "content-type"), "text/html; charset=utf-8") << path;
    for (const auto& [name, value] : testing::expected_fixed_headers) EXPECT_EQ(header(answer, name), value) << path;
    EXPECT_FALSE(header(answer, "content-encoding").has_value()) << path;
  }
  // Page paths match exactly: a trailing slash or a capital letter makes an unknown path, answered
  // with the JSON error and not the index.
  for (const std::string path : {"/settings/https/", "/Overview", "/overview/"}) {
    const auto answer = get(path);
    EXPECT_EQ(answer.status, 404u) << path;
    EXPECT_EQ(answer.body, R"({"error":{"code":"NOT_FOUND"}})") << path;
  }
}

TEST_F(ConsoleServer, AssetsAnswerTheirBuildBytesOverBothProtocols) {
  for (const auto& file : embedded::console().files()) {
    if (!file.path.starts_with("assets/")) continue;
    std::string path = "/";
    path.append(file.path);
    // The server speaks plain HTTP here, so there is no TLS handshake to agree on HTTP/2 and curl
    // has to start with it directly.
    for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
      const auto answer = get(path, {protocol});
      EXPECT_EQ(answer.status, 200u) << path << protocol;
      EXPECT_EQ(header(answer, "content-type"), file.content_type) << path;
      EXPECT_EQ(answer.body, read_file(build_tree / file.path)) << path << protocol;
    }
    // Sends HEAD: the length of the whole file must be announced although no body follows.
    const auto head = get(path, {"-I"});
    EXPECT_EQ(head.status, 200u) << path;
    EXPECT_EQ(header(head, "content-length"), std::to_string(file.bytes.size())) << path;
    EXPECT_TRUE(head.body.empty()) << path;
  }
}

TEST_F(ConsoleServer, UnknownAssetsAreInvalidRequestsNeverNotFound) {
  const std::string script = asset_named("assets/index-", ".js");
  // "%2E%2E" decodes to ".." and "%5C" to "\", so both of those rows reach the lookup with a ".."
  // component, which matches nothing. "%FF" decodes to a byte that can't occur in UTF-8 and is a
  // malformed request, hence 400.
  const struct {
    std::string path;
    unsigned status;
  } rows[] = {
      {"/" + script + ".map", 404},
      {"/assets/missing", 404},
      {"/assets/%2E%2E/index.html", 404},
      {"/assets/..%5Cindex.html", 404},
      {"/assets/%FF", 400},
  };
  for (const auto& row : rows) {
    // Without this option curl itself would resolve dot segments before sending, and the server
    // would not see them.
    const auto answer = get(row.path, {"--path-as-is"});
    EXPECT_EQ(answer.status, row.status) << row.path;
    EXPECT_EQ(testing::error_code(HttpResponse{.body = answer.body}), "INVALID_REQUEST") << row.path << answer.body;
  }
}

}  // namespace
}  // namespace tavrin::server
