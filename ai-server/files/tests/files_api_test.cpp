// The Files API as a client meets it: the built server over HTTP/1.1 and
// HTTP/2, curl for whole uploads, raw connections for uploads held open.
#include <gtest/gtest.h>

#include <thread>

#include "ai-core/api_error.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/files/file_store.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keys: one that may own files, one without a file scope, one revoked.
struct Keys {
  std::string owner = random_token();
  // Holds the "admin" scope, so the tests can show that even such a key does not reach another
  // key's files.
  std::string other = random_token();
  std::string read_only = random_token();
  std::string revoked = random_token();
};

// Writes the keys to security.json, which has to be there before the server is started on the
// folder.
void write_security(const fs::path& data, const Keys& keys) {
  Security security = fresh_security(random_token());
  auto add = [&](const std::string& text, std::vector<std::string> scopes, bool revoked) {
    ClientKey key = make_client_key(new_uuid_v4(), "test", text, std::move(scopes), 1);
    // The plain text is kept in `Keys` for the requests; the record gets a fresh id, and the
    // revoked flag is set before the key is inserted.
    key.revoked = revoked;
    ASSERT_TRUE(insert_client_key(security, std::move(key)));
  };
  add(keys.owner, {"inference"}, false);
  add(keys.other, {"admin"}, false);
  add(keys.read_only, {"read"}, false);
  add(keys.revoked, {"inference"}, true);
  write_file(data / "security.json", json::to_pretty(security));
}

// Counts the entries directly in the folder. Uploads get one folder each, pending ones included,
// so an unchanged count means that nothing was left behind.
std::size_t folder_count(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

// A form with the given parts, written out by hand.
std::string form(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  // With boundary "B" a part is "--B", its header lines, an empty line and the content, and the
  // form ends with "--B--". The content is copied as it is, so it must not contain the boundary
  // itself.
  for (const auto& [head, content] : parts) body += "--" + boundary + "\r\n" + head + "\r\n\r\n" + content + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

std::string text_part(const std::string& name) { return "Content-Disposition: form-data; name=\"" + name + "\""; }
// The name goes between the quotes unescaped, so callers pass names without quotes or line breaks.
std::string file_part(const std::string& filename, const std::string& type = "text/plain") {
  return "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\nContent-Type: " + type;
}

// One server process serves all the tests of the suite, over both protocols. Files therefore
// outlive the test that made them: tests delete what they upload, and compare folder counts with
// one taken at their own start rather than with zero.
class FilesApi : public ::testing::TestWithParam<CurlProtocol> {
 protected:
  static void SetUpTestSuite() {
    data_ = new fs::path(temp_folder("files-api"));
    keys_ = new Keys();
    write_security(*data_, *keys_);
    port_ = free_port();
    server_ = new ServerProcess({"--data-dir", data_->string(), "--port", std::to_string(port_)});
    // Waits for the server's first line and keeps it. `SetUp` compares it, so a server that did
    // not come up fails each test with the line it printed instead of.
    ready_ = server_->read_line();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete keys_;
    delete data_;
  }
  void SetUp() override { ASSERT_EQ(ready_, "SERVER_READY port=" + std::to_string(port_) + " transport=http"); }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  CurlResult curl(const std::string& key, std::vector<std::string> args) const {
    std::vector<std::string> all{GetParam().flag, "-H", "Expect:"};
    // An empty key sends no Authorization header at all, which is how the "no key" case asks.
    if (!key.empty()) all.insert(all.end(), {"-H", "Authorization: Bearer " + key});
    all.insert(all.end(), args.begin(), args.end());
    return run_curl(all);
  }

  // curl's own multipart form of one file and the given text fields.
  CurlResult upload(const std::string& key, const fs::path& file, const std::string& type,
                    const std::vector<std::string>& fields = {"purpose=user_data"}) const {
    std::vector<std::string> args;
    for (const auto& field : fields) args.insert(args.end(), {"-F", field});
    // The file comes after the text fields, in the order curl was given them; forms with another
    // order are written by hand and go through `post_form`.
    args.insert(args.end(), {"-F", "file=@" + file.string() + ";type=" + type, url("/v1/files")});
    return curl(key, args);
  }

  // A body of our own with its boundary.
  CurlResult post_form(const std::string& key, const std::string& content_type, const std::string& body) const {
    // The body goes through a file because a command-line argument cannot hold zero bytes, and
    // `--data-binary` sends it without changing line ends.
    const fs::path file = temp_folder("files-body") / "body";
    write_file(file, body);
    return curl(key, {"-H", "Content-Type: " + content_type, "--data-binary", "@" + file.string(), url("/v1/files")});
  }

  // curl sends the last part of the path as the upload's file name, so `name` is what the server
  // sees.
  static fs::path text_file(const std::string& name, const std::string& content) {
    const fs::path file = temp_folder("files-content") / name;
    write_file(file, content);
    return file;
  }

  static fs::path user_files() { return *data_ / "user-files"; }

  static inline fs::path* data_ = nullptr;
  static inline Keys* keys_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline unsigned short port_ = 0;
  static inline std::optional<std::string> ready_;
};

// Follows one file through its life and checks the exact bodies on the way. The upload also shows
// that a declared type may carry a charset and that the seconds may have a plus sign.
TEST_P(FilesApi, CreateRetrieveDelete) {
  const auto created = upload(keys_->owner, text_file("notes.md", "# hello\n"), "text/markdown; charset=utf-8",
                              {"purpose=user_data", "expires_after[anchor]=created_at", "expires_after[seconds]=+3600"});
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(header_of(created, "content-type"), "application/json");
  auto file = json::parse_value(created.body);
  ASSERT_TRUE(file);
  const std::string id(file->at("id").as_string());
  // The server runs on the real clock, so the expected body takes the creation time from the
  // response and checks the expiry against it.
  const auto created_at = file->at("created_at").as_uint64();
  EXPECT_EQ(created.body, R"({"id":")" + id + R"(","object":"file","filename":"notes.md","bytes":8,"created_at":)" +
                              std::to_string(created_at) + R"(,"expires_at":)" + std::to_string(created_at + 3600) +
                              R"(,"purpose":"user_data","status":"processed"})");
  // "file-" is 5 characters and the UUID 36.
  EXPECT_EQ(id.size(), 41u);
  EXPECT_EQ(read_file(user_files() / id / "content"), "# hello\n");

  const auto retrieved = curl(keys_->owner, {url("/v1/files/" + id)});
  EXPECT_EQ(retrieved.status, 200u);
  // Reading gives the very body that creating gave, so a client can treat both alike.
  EXPECT_EQ(retrieved.body, created.body);
  // Another key, even an administrator's, sees nothing: as an unknown id.
  for (const std::string& target : {"/v1/files/" + id, std::string("/v1/files/file-none")}) {
    EXPECT_EQ(curl(keys_->other, {url(target)}).body, error_body("FILE_NOT_FOUND", 404)) << target;
    EXPECT_EQ(curl(keys_->other, {"-X", "DELETE", url(target)}).body, error_body("FILE_NOT_FOUND", 404)) << target;
  }

  const auto deleted = curl(keys_->owner, {"-X", "DELETE", url("/v1/files/" + id)});
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"id":")" + id + R"(","object":"file","deleted":true})");
  // Deleting removes the folder before the answer arrives; it is not left for the periodic sweep.
  EXPECT_FALSE(fs::exists(user_files() / id));
  EXPECT_EQ(curl(keys_->owner, {url("/v1/files/" + id)}).status, 404u);
  EXPECT_EQ(curl(keys_->owner, {"-X", "DELETE", url("/v1/files/" + id)}).body, error_body("FILE_NOT_FOUND", 404));

  // Neither expiry part: a day.
  const auto daily = upload(keys_->owner, text_file("empty.txt", ""), "text/plain");
  ASSERT_EQ(daily.status, 200u) << daily.body;
  auto empty = json::parse_value(daily.body);
  // An empty file is accepted as text of 0 bytes.
  EXPECT_EQ(empty->at("bytes").as_uint64(), 0u);
  EXPECT_EQ(empty->at("expires_at").as_uint64(), empty->at("created_at").as_uint64() + 86400);
  EXPECT_EQ(curl(keys_->owner, {"-X", "DELETE", url("/v1/files/" + std::string(empty->at("id").as_string()))}).status, 200u);
}

// Sends forms that differ from a good one in one respect, or lack a part, and checks code and
// status. The count at the end covers all the cases at once.
TEST_P(FilesApi, RefusedUploadsLeaveNothing) {
  const std::size_t before = folder_count(user_files());
  const std::string type = "multipart/form-data; boundary=B";
  const std::string purpose = text_part("purpose");
  struct Case {
    std::string name;
    std::string key;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string code;
  };
  // The cases also fix which error wins. A form without a file gives 401 when the key is refused,
  // so the key is judged first. An empty form is reported for its purpose, not for its missing
  // file. A wrong purpose that follows the file is still found, so fields may come in any order.
  // The expiry cases lie just outside the range of 3600 to 2,592,000 seconds, and the long text
  // field is one byte over 4096.
  const std::vector<Case> cases{
      {"no key", "", type, form("B", {{purpose, "user_data"}, {file_part("a.txt"), "x"}}), 401, "FILE_CLIENT_KEY_REQUIRED"},
      {"key without a file scope", keys_->read_only, type, form("B", {{purpose, "user_data"}}), 401,
       "FILE_CLIENT_KEY_REQUIRED"},
      {"revoked key", keys_->revoked, type, form("B", {{purpose, "user_data"}}), 401, "FILE_CLIENT_KEY_REQUIRED"},
      {"no parts", keys_->owner, type, "--B--\r\n", 400, "UNSUPPORTED_FILE_PURPOSE"},
      {"no file", keys_->owner, type, form("B", {{purpose, "user_data"}}), 400, "FILE_REQUIRED"},
      {"wrong purpose after the file", keys_->owner, type, form("B", {{file_part("a.txt"), "x"}, {purpose, "assistants"}}),
       400, "UNSUPPORTED_FILE_PURPOSE"},
      {"seconds 3599", keys_->owner, type,
       form("B", {{purpose, "user_data"},
                  {text_part("expires_after[anchor]"), "created_at"},
                  {text_part("expires_after[seconds]"), "3599"},
                  {file_part("a.txt"), "x"}}),
       400, "INVALID_FILE_EXPIRATION"},
      {"seconds past 30 days", keys_->owner, type,
       form("B", {{purpose, "user_data"},
                  {text_part("expires_after[anchor]"), "created_at"},
                  {text_part("expires_after[seconds]"), "2592001"},
                  {file_part("a.txt"), "x"}}),
       400, "INVALID_FILE_EXPIRATION"},
      {"seconds in exponent form", keys_->owner, type,
       form("B", {{purpose, "user_data"},
                  {text_part("expires_after[anchor]"), "created_at"},
                  {text_part("expires_after[seconds]"), "4e3"},
                  {file_part("a.txt"), "x"}}),
       400, "INVALID_FILE_EXPIRATION"},
      {"anchor in capitals", keys_->owner, type,
       form("B", {{purpose, "user_data"},
                  {text_part("expires_after[anchor]"), "Created_at"},
                  {text_part("expires_after[seconds]"), "3600"},
                  {file_part("a.txt"), "x"}}),
       400, "INVALID_FILE_EXPIRATION"},
      {"anchor alone", keys_->owner, type,
       form("B", {{purpose, "user_data"}, {text_part("expires_after[anchor]"), "created_at"}, {file_part("a.txt"), "x"}}),
       400, "INVALID_FILE_EXPIRATION"},
      {"purpose twice", keys_->owner, type, form("B", {{purpose, "user_data"}, {purpose, "user_data"}}), 400,
       "UNSUPPORTED_FILE_PARAMETER"},
      {"part named File", keys_->owner, type,
       form("B", {{"Content-Disposition: form-data; name=\"File\"; filename=\"a.txt\"", "x"}}), 400,
       "UNSUPPORTED_FILE_PARAMETER"},
      {"part with an empty name", keys_->owner, type, form("B", {{text_part(""), "x"}}), 400, "UNSUPPORTED_FILE_PARAMETER"},
      {"two files", keys_->owner, type, form("B", {{file_part("a.txt"), "x"}, {file_part("b.txt"), "y"}}), 400,
       "INVALID_MULTIPART"},
      {"part without a name", keys_->owner, type, form("B", {{"Content-Type: text/plain", "x"}}), 400, "INVALID_MULTIPART"},
      {"text of 4097 bytes", keys_->owner, type, form("B", {{purpose, std::string(4097, 'u')}}), 400, "INVALID_MULTIPART"},
      {"text not UTF-8", keys_->owner, type, form("B", {{purpose, "user_\xFF"}}), 400, "INVALID_MULTIPART"},
      {"cut short", keys_->owner, type, "--B\r\n" + file_part("a.txt") + "\r\n\r\nxyz", 400, "INVALID_MULTIPART"},
      {"file without a name", keys_->owner, type, form("B", {{text_part("file"), "x"}}), 400, "INVALID_FILENAME"},
      {"file of a refused type", keys_->owner, type, form("B", {{file_part("a.exe"), "x"}}), 400, "UNSUPPORTED_FILE_TYPE"},
      {"declared type that does not fit", keys_->owner, type, form("B", {{file_part("a.json", "text/csv"), "x"}}), 400,
       "UNSUPPORTED_FILE_TYPE"},
      {"binary content", keys_->owner, type,
       form("B", {{purpose, "user_data"}, {file_part("a.txt"), std::string("a\0b", 3)}}), 400, "INVALID_FILE_ENCODING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = post_form(c.key, c.content_type, c.body);
    EXPECT_EQ(result.status, c.status) << "curl exit " << result.exit_status;
    // The body is compared whole, so a changed message fails here as well as a changed code.
    EXPECT_EQ(result.body, error_body(c.code, static_cast<std::uint16_t>(c.status)));
  }
  // Some of the refused forms had already delivered a file before the fault was found, and its
  // folder has to be gone too.
  EXPECT_EQ(folder_count(user_files()), before);
}

// A boundary that is missing, empty or holds a character not allowed in it is answered in plain
// text, unlike the JSON errors of the other refusals.
TEST_P(FilesApi, UnusableBoundaryIsPlainText) {
  for (const std::string type : {"multipart/form-data", "multipart/form-data; boundary=", "multipart/form-data; boundary=a<b"}) {
    const auto result = post_form(keys_->owner, type, "--x--\r\n");
    EXPECT_EQ(result.status, 400u) << type;
    EXPECT_EQ(result.body, "Invalid `boundary` for `multipart/form-data` request") << type;
    EXPECT_EQ(header_of(result, "content-type"), "text/plain; charset=utf-8") << type;
  }
}

// The limit of 4 × 1024 × 1024 = 4,194,304 bytes applies to the file's content: the form around it
// makes the accepted request longer than that.
TEST_P(FilesApi, SizeLimitIsExact) {
  const std::size_t before = folder_count(user_files());
  const auto over = upload(keys_->owner, text_file("big.txt", std::string(4'194'305, 'a')), "text/plain");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, error_body("FILE_SIZE_LIMIT", 413));
  EXPECT_EQ(folder_count(user_files()), before);
  const auto exact = upload(keys_->owner, text_file("big.txt", std::string(4'194'304, 'a')), "text/plain");
  ASSERT_EQ(exact.status, 200u) << exact.body;
  const std::string id(json::parse_value(exact.body)->at("id").as_string());
  EXPECT_EQ(fs::file_size(user_files() / id / "content"), 4'194'304u);
  EXPECT_EQ(curl(keys_->owner, {"-X", "DELETE", url("/v1/files/" + id)}).status, 200u);
}

// One key holds all the upload slots but those kept for the next seven
// owners with uploads that trickle: its next is busy, told when the oldest
// ends at the latest, and another key's upload is taken all the same.
TEST_P(FilesApi, AKeysUploadPastItsSlotsIsBusyAnotherKeysIsNot) {
  const std::size_t before = folder_count(user_files());
  const std::string body_start = "--B\r\n" + file_part("slow.txt") + "\r\n\r\nfirst bytes";
  // Announces 100,000 bytes, while `body_start` is far shorter, so the server keeps the upload
  // open and waits for the rest.
  const std::string head = "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + keys_->owner +
                           "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n";
  std::vector<RawClient> held;
  // With 16 slots and a reserve reckoned for 8 callers this is 16 - 7 = 9, what a key may hold
  // while no one else uploads.
  const std::size_t alone = share_rooms::upload_slots - (share_rooms::upload_slots_reserve.callers - 1);
  for (std::size_t i = 0; i < alone; ++i) {
    held.emplace_back(port_);
    ASSERT_TRUE(held.back().send(head + body_start));
  }
  // Each has its reservation (an empty folder) once its first bytes are in.
  for (int waited = 0; folder_count(user_files()) < before + alone && waited < 2000; ++waited) std::this_thread::sleep_for(10ms);
  // The count has to be reached before the next upload is sent; otherwise that upload could get a
  // slot before the held ones have theirs, and not be refused.
  ASSERT_EQ(folder_count(user_files()), before + alone);
  const auto busy = upload(keys_->owner, text_file("a.txt", "x"), "text/plain");
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(busy.body, error_body("FILE_UPLOAD_BUSY", 429));
  const auto other = upload(keys_->other, text_file("a.txt", "x"), "text/plain");
  ASSERT_EQ(other.status, 200u) << other.body;
  // Deleted at once, so that the folder count below depends on the held uploads alone.
  EXPECT_EQ(curl(keys_->other, {"-X", "DELETE", url("/v1/files/" + std::string(json::parse_value(other.body)->at("id").as_string()))}).status, 200u);

  // One ends: its folder goes and a new upload of its key is taken.
  held.front().close();
  for (int waited = 0; folder_count(user_files()) > before + alone - 1 && waited < 2000; ++waited) std::this_thread::sleep_for(10ms);
  // The client vanished in the middle of its body, and the server cleaned up without waiting for
  // the upload deadline.
  EXPECT_EQ(folder_count(user_files()), before + alone - 1);
  const auto taken = upload(keys_->owner, text_file("a.txt", "x"), "text/plain");
  ASSERT_EQ(taken.status, 200u) << taken.body;
  EXPECT_EQ(curl(keys_->owner, {"-X", "DELETE", url("/v1/files/" + std::string(json::parse_value(taken.body)->at("id").as_string()))}).status, 200u);
  held.clear();
  // The server is shared with the other tests, so this one waits until the held uploads are gone
  // before it ends.
  for (int waited = 0; folder_count(user_files()) > before && waited < 2000; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(folder_count(user_files()), before);
}

// Runs the whole suite once with each curl flag; the generator puts "http1" or "h2" at the end of
// the test names.
INSTANTIATE_TEST_SUITE_P(Protocols, FilesApi,
                         ::testing::Values(CurlProtocol{"http1", "--http1.1"}, CurlProtocol{"h2", "--http2-prior-knowledge"}),
                         [](const auto& info) { return info.param.name; });

// The folder is empty, so its upper-case name alone is the reason. The server has to stop before
// it announces that it is ready.
TEST(FilesStart, UpperCaseFolderStopsTheStart) {
  const fs::path data = temp_folder("files-start");
  fs::create_directories(data / "user-files" / "file-0D6F3C1E-8A4B-4C2D-9E1F-2A3B4C5D6E7F");
  const auto result = run_server_command({"--data-dir", data.string(), "--port", std::to_string(free_port())});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("FILE_STORAGE_CORRUPT"), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("SERVER_READY"), std::string::npos);
}

// Slow uploads of three keys ask, one after another, for every upload slot,
// each holding its connection and, once taken, its file, on a server started
// with 64 descriptors: each is taken, or answered busy where its file would
// take of the room kept for the server's own work (or closed where it gives
// way, as a connection waiting for its client does when descriptors are
// short). Then /health from another address answers every try, and new
// connections at once are answered.
TEST(FilesUnderFewDescriptors, SlowUploadsLeaveHealthAndNewConnectionsAnswered) {
  const fs::path data = temp_folder("files-descriptors");
  Security security = fresh_security(random_token());
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(random_token());
    ASSERT_TRUE(insert_client_key(security, make_client_key(new_uuid_v4(), "test", keys.back(), {"inference"}, 1)));
  }
  write_file(data / "security.json", json::to_pretty(security));
  const unsigned short port = free_port();
  ServerLaunch launch;
  // The shell lowers the limit and then replaces itself with the server, which inherits it. The
  // last "sh" fills `$0`; without it the first word of the server's command would be taken for
  // `$0` and be missing from `"$@"`.
  launch.launcher = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$@\"", "sh"};
  ServerProcess server({"--data-dir", data.string(), "--port", std::to_string(port)}, launch);
  ASSERT_EQ(server.read_line(), "SERVER_READY port=" + std::to_string(port) + " transport=http");
  // Headers and the first bytes of the file in one piece. The announced length is not reached, so
  // an upload that is taken stays open.
  auto upload_head = [&](const std::string& key) {
    return "POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
           "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000\r\n\r\n--B\r\n" +
           file_part("slow.txt") + "\r\n\r\nfirst bytes";
  };
  const fs::path user_files = data / "user-files";
  // Counts the uploads whose content file exists, which shows from outside how many the server has
  // taken.
  auto open_files = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(user_files)) n += fs::exists(entry.path() / "content") ? 1 : 0;
    return n;
  };
  // More uploads than the fair share gives out (all but the next seven owners' slots, then one each)
  // and than the descriptors allow.
  const std::size_t slots = share_rooms::upload_slots;
  // With 16 slots this is 9 uploads for the first key and 1 for each of the other two, 11 in all.
  const std::size_t per_key[] = {slots - (share_rooms::upload_slots_reserve.callers - 1), 1, 1};
  std::vector<RawClient> slow;
  std::size_t taken = 0;
  bool waiting = false;
  for (std::size_t key = 0; key < keys.size() && !waiting; ++key)
    for (std::size_t i = 0; i < per_key[key] && !waiting; ++i) {
      RawClient client(port);
      ASSERT_TRUE(client.send(upload_head(keys[key])));
      bool closed = false;
      // Ends when the connection closes, when a further content file shows the upload was taken,
      // or after about five seconds with neither.
      for (int waited = 0; !closed && open_files() <= taken && waited < 500; ++waited) closed = client.closed_within(10ms);
      if (!closed) {
        // Taken, or left waiting to be accepted while the descriptors are short: no more are sent.
        waiting = open_files() <= taken;
        taken = open_files();
        // Kept open, so that its connection and file go on using descriptors during the requests
        // that follow.
        slow.push_back(std::move(client));
      } else if (!client.received().empty()) {
        // A closed connection that did send something must have said busy. One closed without a
        // byte gave way to others and is allowed.
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 429 ")) << client.received();
        EXPECT_NE(client.received().find("FILE_UPLOAD_BUSY"), std::string::npos) << client.received();
      }
    }
  // If no upload had been taken, the answers below would prove nothing about a server under load.
  EXPECT_GE(taken, 1u);

  // Each try closes its connection, so this shows that descriptors come back between requests. The
  // address differs from that of the slow uploads, which hold theirs throughout.
  for (int i = 0; i < 21; ++i) {
    RawClient health(port, "127.0.0.2");
    ASSERT_TRUE(health.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(health.read_until("\r\n\r\n")) << i << ": " << server.stderr_text();
    EXPECT_TRUE(health.received().starts_with("HTTP/1.1 200 ")) << i << ": " << health.received();
  }
  // New connections at once, kept open: each is answered.
  std::vector<RawClient> fresh;
  for (int i = 0; i < 2; ++i) {
    fresh.emplace_back(port, "127.0.0.3");
    ASSERT_TRUE(fresh.back().send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // The answers are read after both requests have been sent, so the two connections are open side
  // by side.
  for (auto& client : fresh) {
    ASSERT_TRUE(client.read_until("\r\n\r\n")) << server.stderr_text();
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 ")) << client.received();
  }
  EXPECT_EQ(server.wait(std::chrono::milliseconds(20)), -1) << server.stderr_text();
}

}  // namespace
}  // namespace tavrin::testing
