// The built server as an administrator meets it with curl: the shipped
// binary with no updater installed, and the test build against the stand-in
// updater (its peer check naming this process) and a fake release catalog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/updates/tests/update_support.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using test_support::ReleaseFixture;
using test_support::StandinAnswer;
using test_support::StandinUpdater;

// Each test gets its own data folder and free port, set up when the fixture is built, but no
// server: a test first writes the files it needs into the folder, then starts the process with
// args(). The requests go through the curl program, so a test sees the status and body exactly as
// a client would.
class UpdateServer : public ::testing::Test {
 protected:
  fs::path data = temp_folder("update-server");
  // Chosen once per test and passed to every server the test starts, so url() stays right across a
  // restart.
  unsigned short port = free_port();
  std::vector<std::string> args() const { return {"--data-dir", data.string(), "--port", std::to_string(port)}; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  CurlResult curl(std::vector<std::string> more) {
    more.insert(more.begin(), "-H");
    more.insert(more.begin() + 1, "Host: localhost:" + std::to_string(port));
    return run_curl(more);
  }
  CurlResult get(const std::string& path) { return curl({url(path)}); }
  // An empty body means that no --data is passed at all, while the content type is still sent;
  // DELETE is used this way.
  CurlResult send(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> more{"-X", method, "-H", "content-type: application/json"};
    if (!body.empty()) more.insert(more.end(), {"--data", body});
    more.push_back(url(path));
    return curl(std::move(more));
  }
  // Reads the code from {"error":{"code":"..."}}. A body of another shape gives an empty string
  // instead of an exception, so a comparison with the expected code simply fails.
  static std::string code_of(const CurlResult& answer) {
    auto parsed = json::parse_value(answer.body);
    if (!parsed || !parsed->is_object()) return "";
    const auto* error = parsed->as_object().if_contains("error");
    if (!error || !error->is_object()) return "";
    const auto* code = error->as_object().if_contains("code");
    return code && code->is_string() ? std::string(code->as_string()) : "";
  }
  // The raw file text, read past the server. Tests take the text "null" as the sign that no update
  // is pending.
  std::string pending_text() const { return read_file(data / "updates/pending.json"); }
};

// The status needs neither updater nor catalog and answers 200 with the reason; the other three
// requests are refused, each with its own code.
TEST_F(UpdateServer, ShippedServerWithoutUpdaterOrCatalog) {
  ServerProcess server(args());
  ASSERT_TRUE(server.read_line()) << server.stderr_text();
  auto status = get("/api/v1/updates");
  EXPECT_EQ(status.status, 200u);
  // The whole body is compared, so an added, renamed or reordered member fails here.
  EXPECT_EQ(status.body,
            R"({"platform":"linux","pending":null,"transaction":null,"unavailable_reason":"UPDATER_NOT_INSTALLED"})");
  // The repository builds no catalog origin in: every catalog request is refused.
  auto releases = get("/api/v1/releases");
  EXPECT_EQ(releases.status, 503u);
  EXPECT_EQ(code_of(releases), "UPDATE_URL_REFUSED");
  // The refusal names the updater, not the catalog that the request before was refused for: a
  // missing updater is reported first.
  auto request = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  EXPECT_EQ(request.status, 503u);
  EXPECT_EQ(code_of(request), "UPDATER_NOT_INSTALLED");
  auto cancel = send("DELETE", "/api/v1/updates/not-a-uuid");
  EXPECT_EQ(cancel.status, 400u);
  EXPECT_EQ(code_of(cancel), "UNKNOWN_OPERATION");
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(std::chrono::seconds(15)), 0);
}

TEST_F(UpdateServer, MaintenanceRecordStartsInMaintenance) {
  // Written before the process starts, because this test is about maintenance taken up from the
  // record at start.
  write_file(data / "updates/pending.json",
             R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":1760000000})");
  ServerProcess server(args());
  ASSERT_TRUE(server.read_line()) << server.stderr_text();
  // A mutating request is turned away in maintenance, while the GET that follows is still served.
  auto refused = send("POST", "/api/v1/catalog/refresh", "{}");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(code_of(refused), "SERVER_UPDATING");
  auto status = get("/api/v1/updates");
  EXPECT_EQ(status.status, 200u);
  // Only the start of the pending object is matched; the text after the maintenance member is left
  // open.
  EXPECT_NE(status.body.find(R"("pending":{"operation":"o","transaction":"t","maintenance":true,)"), std::string::npos);
  // Spoilt while the server runs: the status fails, the server goes on.
  write_file(data / "updates/pending.json",
             R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":-1})");
  // The changed answer shows that the status reads the record file again, not a copy kept from the
  // start.
  auto corrupt = get("/api/v1/updates");
  EXPECT_EQ(corrupt.status, 503u);
  EXPECT_EQ(code_of(corrupt), "STORAGE_CORRUPT");
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(std::chrono::seconds(15)), 0);
}

// Three texts that are no valid record: a negative start of the drain, a fractional one and an
// empty file. An empty file is thus not the same as the text "null", which stands for no record.
// The elements are all spelled as std::string because a braced list in a range-for needs one
// common type.
TEST_F(UpdateServer, MalformedRecordStopsTheStart) {
  for (const std::string& text :
       {std::string(R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":-1})"),
        std::string(R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":1.5})"), std::string()}) {
    write_file(data / "updates/pending.json", text);
    // Runs the command to its end, as the server is expected to give up by itself with status 1.
    auto run = run_server_command(args());
    EXPECT_EQ(run.exit_status, 1) << text;
    // Standard error must hold this one line and nothing else: the code, a space and the path of
    // the bad file.
    EXPECT_EQ(run.err, "STORAGE_CORRUPT " + (data / "updates/pending.json").string() + "\n") << text;
  }
}

// ---------------------------------------------------------------- the test build

// A request frame: the 4-byte big-endian length, then the body.
std::string framed(const std::string& body) {
  // The casts to char keep the low eight bits of each shift. A body of 300 bytes is 0x0000012C, so
  // the prefix is the bytes 0, 0, 1 and 44.
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} + body;
}

// Lets the stand-in hold one kind of command until the test opens it.
class Gate {
 public:
  // May be called once per gate: a second set_value on the same promise throws. Once open, the
  // gate lets every later pass() through at once.
  void open() { opened_.set_value(); }
  // Waits well inside the client's 10 s limit.
  void pass() const { (void)opened_future_.wait_for(std::chrono::seconds(8)); }

 private:
  // Must stay declared before the future, which is initialised from it; members are initialised in
  // order of declaration.
  std::promise<void> opened_;
  // Shared, so that several commands can wait on the same gate and wait again after it has opened.
  std::shared_future<void> opened_future_ = opened_.get_future().share();
};

// Adds the other two parties to the server: an updater on a Unix socket and an HTTPS catalog, both
// under the test's control. A test publishes releases through the fixture, moves the updater's
// journal on with set_phase, scripts its answers with set_script, and watches the server through
// its API, the pending record and the updater's log. The order of the members matters, since the
// later ones are built from the earlier: updater from sockets, fixture from service,
// updater_socket from updater.
class UpdateServerWithUpdater : public UpdateServer {
 protected:
  platform::testing::TempDir sockets;
  test_support::FakeHttpsService service{release_test_ca()};
  ReleaseFixture fixture{service, release_host};
  StandinUpdater updater{sockets.path() / "updater.sock"};
  // Kept apart from the updater so that a test can point the server at another path; the change
  // must come before start().
  fs::path updater_socket = updater.socket_path();

  // Built anew for each start, so it carries the values the members have at that moment. The
  // connect-to entry reads host:port:address:port and leads port 443 of the release host to the
  // fake service's port on the loopback address.
  ServerLaunch launch() const {
    const auto catalog = fixture.settings();
    return test_server_launch({
        "TAVRIN_TEST_CA_FILE=" + release_test_ca().ca_file.string(),
        "TAVRIN_TEST_CONNECT_TO=" + std::string(release_host) + ":443:127.0.0.1:" + std::to_string(service.port()),
        "TAVRIN_TEST_UPDATE_ORIGIN=" + catalog.origin,
        "TAVRIN_TEST_UPDATE_RELEASE_KEY=" + catalog.release_key,
        "TAVRIN_TEST_UPDATER_SOCKET=" + updater_socket.string(),
        "TAVRIN_TEST_UPDATER_PID=" + std::to_string(::getpid()),
    });
  }
  // Returns once the server has printed its first line. It uses the fixture's one port and data
  // folder, so an earlier server must be stopped before the next start. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(args(), launch());
    EXPECT_TRUE(server->read_line()) << server->stderr_text();
    return server;
  }
  // Asks for an orderly end and waits for it; an exit status other than 0 fails the test and shows
  // the server's error output.
  static void stop(ServerProcess& server) {
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(std::chrono::seconds(20)), 0) << server.stderr_text();
  }

  // Checks the condition until it holds or 30 s have passed.
  static bool eventually(const std::function<bool()>& condition) {
    // The condition is tried before the clock is looked at, so it runs at least once, and once
    // more after the last sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The operation as GET /api/v1/operations lists it; null when it is not there.
  json::Value operation(const std::string& id) {
    // A body that is not a JSON object counts as an operation that is not there, so a polling
    // caller just asks again.
    auto list = json::parse_value(get("/api/v1/operations").body);
    if (!list || !list->is_object()) return {};
    for (const auto& entry : list->at("data").as_array())
      if (entry.at("id") == json::Value(id)) return entry;
    return {};
  }
  // A missing operation, a missing member and a member that is not a string, such as null, all
  // give an empty string.
  std::string operation_member(const std::string& id, const std::string& member) {
    const auto op = operation(id);
    if (!op.is_object()) return "";
    const auto* value = op.as_object().if_contains(member);
    return value && value->is_string() ? std::string(value->as_string()) : "";
  }

  // Reads all the settings, changes one member and puts the whole object back, so the others keep
  // their values. The ASSERTs leave only this helper, not the calling test.
  void set_prereleases(bool on) {
    auto settings = json::parse_value(get("/api/v1/settings").body);
    ASSERT_TRUE(settings && settings->is_object());
    settings->as_object()["update_prereleases"] = on;
    auto saved = send("PUT", "/api/v1/settings", json::write_compact(*settings));
    ASSERT_EQ(saved.status, 200u) << saved.body;
  }

  // POST /api/v1/updates. The start-up settlement holds the update lock for
  // its short run, and a request that meets it is refused as busy: such a
  // request is sent again.
  CurlResult post_update(const std::string& body) {
    auto answer = send("POST", "/api/v1/updates", body);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only the busy code is tried again; another 409, such as UPDATE_OFFER_CHANGED, goes back to
    // the caller at once. After 30 s the last busy answer is returned as it is.
    while (answer.status == 409u && code_of(answer) == "UPDATE_IN_PROGRESS" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answer = send("POST", "/api/v1/updates", body);
    }
    return answer;
  }

  // POST of an offered release; the operation and transaction ids.
  std::pair<std::string, std::string> request_update(const std::string& offer) {
    auto staged = post_update(R"({"offer":")" + offer + "\"}");
    EXPECT_EQ(staged.status, 200u) << staged.body;
    auto body = json::parse_value(staged.body);
    // The answer must have exactly these two members. Anything else is recorded as a failure and
    // gives empty ids, which is why callers assert that the id is not empty before they go on.
    if (!body || !body->is_object() || body->as_object().size() != 2) {
      ADD_FAILURE() << staged.body;
      return {};
    }
    return {std::string(body->at("operation").as_string()), std::string(body->at("transaction").as_string())};
  }

  // A mutating management request that the guard refuses only in maintenance.
  CurlResult mutate() { return send("PUT", "/api/v1/settings", "{}"); }

  // The stand-in engine and the model m1 installed, client keys required and
  // one key of the inference scope; the engine streams as `scenario` says.
  void install_engine(const std::string& scenario, std::uint32_t drain_timeout_seconds = 900) {
    // To be called before start(), as it writes the installed components, the settings and the
    // keys straight into the data folder.
    const fs::path engine_dir = data / "engines" / "standin";
    fs::create_directories(engine_dir / "runtime");
    // Once per test: copy_file fails with an exception when the target already exists.
    fs::copy_file(TAVRIN_STANDIN_ENGINE, engine_dir / "runtime" / "llama-server");
    // Makes the copy executable whatever mode the copying left it with.
    fs::permissions(engine_dir / "runtime" / "llama-server", fs::perms::owner_all);
    write_file(engine_dir / "runtime" / "standin-scenario.json", scenario);
    Offer engine;
    engine.id = "standin";
    engine.kind = "engine";
    engine.name = "Stand-in engine";
    engine.platform = "linux";
    engine.distribution = std::string(engine_distribution);
    engine.executable = "runtime/llama-server";
    // Comes after the files are in place, because the component's size and hash are taken from the
    // file on disk.
    install_component(engine_dir, engine, "runtime/llama-server");
    const fs::path model_dir = data / "models" / "m1";
    write_file(model_dir / "model.gguf", "GGUF stand-in weights");
    Offer model;
    model.id = "m1";
    model.kind = "model";
    model.name = "m1";
    model.weights = "model.gguf";
    // Must name the id given to the engine above, which ties the model to it.
    model.compatible_engines = {"standin"};
    model.context = 8192;
    install_component(model_dir, model, "model.gguf");
    Settings settings = default_settings();
    // With keys required, submit_job has to send the bearer token made below.
    settings.require_client_keys = true;
    settings.update_drain_timeout_seconds = drain_timeout_seconds;
    write_file(data / "settings.json", json::to_pretty(settings));
    Security security = fresh_security(random_token());
    // Kept in the fixture so that submit_job can send the same key that is entered in the security
    // record.
    client_key = random_token();
    ASSERT_TRUE(insert_client_key(security, make_client_key(new_uuid_v4(), "owner", client_key, {"inference"}, 1)));
    write_file(data / "security.json", json::to_pretty(security));
  }
  // Completes a copy of the offer and writes it beside the component. Size and SHA-256 are
  // computed from the bytes read, so the record agrees with the file, which must exist by now.
  static void install_component(const fs::path& folder, Offer offer, const std::string& file) {
    const std::string bytes = read_file(folder / file);
    offer.artifacts.push_back(Artifact{file, bytes.size(), sha256_hex(bytes), std::nullopt});
    offer.download_bytes = 1;
    offer.sha256 = std::string(64, '0');
    offer.version = "1.0.0";
    write_file(folder / "offer.json", json::to_pretty(offer));
  }
  // Calls curl directly because send() has no place for the authorization header. Needs the key
  // and model from install_engine; returns the job's id, or an empty string when the body is not
  // an object.
  std::string submit_job() {
    auto accepted = curl({"-X", "POST", "-H", "content-type: application/json", "-H",
                          "authorization: Bearer " + client_key, "--data",
                          R"({"request":{"model":"m1","messages":[{"role":"user","content":"hi"}]}})",
                          url("/api/v1/jobs")});
    EXPECT_EQ(accepted.status, 202u) << accepted.body;
    auto body = json::parse_value(accepted.body);
    return body && body->is_object() ? std::string(body->at("id").as_string()) : "";
  }
  // The job's status and error code as the job list shows them.
  std::pair<std::string, std::string> job(const std::string& id) {
    auto list = json::parse_value(get("/api/v1/jobs").body);
    if (!list || !list->is_object()) return {};
    for (const auto& entry : list->at("data").as_array()) {
      if (entry.at("id") != json::Value(id)) continue;
      const auto* error = entry.as_object().if_contains("error");
      std::string code;
      // The error is read in both forms, an object with a code or a plain string; null or no error
      // leaves the code empty.
      if (error && error->is_object()) code = error->at("code").as_string();
      if (error && error->is_string()) code = error->as_string();
      return {std::string(entry.at("status").as_string()), code};
    }
    return {};
  }
  // Looks at the record on disk, not at the server's answers. The outer value tells whether the
  // text could be parsed, the inner one whether it holds a record.
  bool in_maintenance() {
    auto record = server::parse_pending_update(pending_text());
    return record && *record && (*record)->maintenance;
  }

  // Empty until install_engine has run.
  std::string client_key;
};

TEST_F(UpdateServerWithUpdater, UpdaterAbsent) {
  updater_socket = sockets.path() / "nobody.sock";
  auto server = start();
  auto status = get("/api/v1/updates");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body,
            R"({"platform":"linux","pending":null,"transaction":null,"unavailable_reason":"UPDATER_NOT_INSTALLED"})");
  auto releases = get("/api/v1/releases");
  // Here the catalog can be reached, so the list is served with 200; the missing updater only
  // turns can_apply off and gives the reason.
  EXPECT_EQ(releases.status, 200u);
  EXPECT_EQ(releases.body,
            R"({"data":[],"installed_version":"1.0.4","channel":"stable","can_apply":false,"platform":"linux",)"
            R"("unavailable_reason":"UPDATER_NOT_INSTALLED"})");
  auto request = send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})");
  EXPECT_EQ(request.status, 503u);
  EXPECT_EQ(code_of(request), "UPDATER_NOT_INSTALLED");
  stop(*server);
}

TEST_F(UpdateServerWithUpdater, ReleasesFromTheCatalog) {
  auto server = start();
  // Nothing published for the channel: the catalog answers 404.
  auto none = get("/api/v1/releases");
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, R"({"data":[],"installed_version":"1.0.4","channel":"stable","can_apply":true,)"
                       R"("platform":"linux","unavailable_reason":null})");
  // The catalog was really asked, so the empty list comes from its answer.
  EXPECT_EQ(service.requests_for(ReleaseFixture::latest_path("stable")).size(), 1u);

  // Moves the running server from the stable to the development channel without a restart, which
  // the channel member below confirms.
  set_prereleases(true);
  fixture.publish(test_support::sample_release("1.0.5-beta.1", "development"), json::Value("beta notes"));
  auto beta = get("/api/v1/releases");
  ASSERT_EQ(beta.status, 200u) << beta.body;
  EXPECT_EQ(beta.body,
            R"({"data":[{"id":"1.0.5-beta.1","version":"1.0.5-beta.1","notes":"beta notes","size":73400320,)"
            R"("target":"linux-x86_64-deb","channel":"development"}],"installed_version":"1.0.4",)"
            R"("channel":"development","can_apply":true,"platform":"linux","unavailable_reason":null})");
  // Answered from the kept result: the same body, and still one request at the catalog.
  EXPECT_EQ(get("/api/v1/releases").body, beta.body);
  EXPECT_EQ(service.requests_for(ReleaseFixture::latest_path("development")).size(), 1u) << "two checks, one request";

  // The catalog's entry unlike the signed manifest: size, then signature.
  // The request checks afresh, kept result or not.
  auto release = test_support::sample_release("1.0.6", "development");
  fixture.put_release(release);
  auto document = fixture.put_latest(release);
  // A reference into the document, so edits to entry change the document; each edit reaches the
  // server only once the document is put again.
  auto& entry = document.at("downloads").at("linux-x86_64-deb").as_object();
  // One byte more than the release's own size.
  entry["size"] = release.size + 1;
  fixture.put_latest_document("development", document);
  auto size = post_update(R"({"offer":"1.0.6"})");
  EXPECT_EQ(size.status, 503u);
  EXPECT_EQ(code_of(size), "UPDATE_CATALOG_MISMATCH");
  // Put right again, so that the signature is the only difference left.
  entry["size"] = release.size;
  entry["signature"] = "c2lnbmF0dXJl";
  fixture.put_latest_document("development", document);
  auto signature = post_update(R"({"offer":"1.0.6"})");
  EXPECT_EQ(signature.status, 503u);
  EXPECT_EQ(code_of(signature), "UPDATE_CATALOG_MISMATCH");
  // Both mismatches were found before anything was handed to the updater.
  EXPECT_EQ(updater.count("stage"), 0u);
  stop(*server);
}

TEST_F(UpdateServerWithUpdater, RequestsAndCancellations) {
  fixture.publish(test_support::sample_release("1.0.5"));
  auto server = start();
  // The catalog offers 1.0.5, so a request for another version is refused and nothing is staged.
  auto changed = post_update(R"({"offer":"9.9.9"})");
  EXPECT_EQ(changed.status, 409u);
  EXPECT_EQ(code_of(changed), "UPDATE_OFFER_CHANGED");
  EXPECT_EQ(updater.count("stage"), 0u);

  // Two at once: the first holds the update lock while its probe is held.
  auto gate = std::make_shared<Gate>();
  updater.set_script([gate](const std::string& tag, const json::Value&) -> std::optional<StandinAnswer> {
    if (tag == "probe") gate->pass();
    return std::nullopt;
  });
  // Uses send() and not post_update(), which would repeat the busy request and hide the very
  // refusal looked for. The async policy gives each request its own thread; a deferred one would
  // never show as ready.
  auto first = std::async(std::launch::async, [&] { return send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})"); });
  auto second = std::async(std::launch::async, [&] { return send("POST", "/api/v1/updates", R"({"offer":"1.0.5"})"); });
  std::future<CurlResult>* refused = nullptr;
  // The admitted request is stuck behind the gate, so the first future to become ready is the
  // refused one, whichever of the two it is.
  ASSERT_TRUE(eventually([&] {
    for (auto* f : {&first, &second})
      if (f->wait_for(std::chrono::seconds(0)) == std::future_status::ready) refused = f;
    return refused != nullptr;
  }));
  auto* admitted = refused == &first ? &second : &first;
  const CurlResult busy = refused->get();
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(code_of(busy), "UPDATE_IN_PROGRESS");
  // Opened only after the refusal has been seen, so the two requests surely overlapped.
  gate->open();
  const CurlResult staged = admitted->get();
  ASSERT_EQ(staged.status, 200u) << staged.body;
  updater.set_script({});
  auto body = json::parse_value(staged.body);
  ASSERT_TRUE(body && body->is_object() && body->as_object().size() == 2u) << staged.body;
  const std::string op(body->at("operation").as_string());
  const std::string transaction(body->at("transaction").as_string());
  // The transaction id is the updater's own, taken from its journal.
  EXPECT_EQ(transaction, updater.journal()->id);
  EXPECT_EQ(staged.body, R"({"operation":")" + op + R"(","transaction":")" + transaction + "\"}");
  // The record as it stands after staging: not yet in maintenance, and a drain start of 0.
  EXPECT_EQ(pending_text(), "{\n  \"operation\": \"" + op + "\",\n  \"transaction\": \"" + transaction +
                                "\",\n  \"maintenance\": false,\n  \"drain_started\": 0\n}");
  EXPECT_EQ(updater.count("stage"), 1u);

  // The updater takes each cancel without ending the transaction yet.
  updater.set_script([&](const std::string& tag, const json::Value&) -> std::optional<StandinAnswer> {
    // Answers with the journal unchanged, so the transaction stays in downloading and can be
    // cancelled again through each of the three paths below.
    if (tag == "cancel" && updater.journal()->phase == "downloading")
      return StandinAnswer{StandinUpdater::reply(updater.journal())};
    return std::nullopt;
  });
  auto malformed = send("DELETE", "/api/v1/updates/not-a-uuid");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_EQ(code_of(malformed), "UNKNOWN_OPERATION");
  // Sent by curl of this account, without a key: the updater's log names it so.
  const std::string uid = std::to_string(::geteuid());
  const std::string canceller = "a command of account " + platform::account_name(::geteuid()).value_or("?") + " (uid " +
                                uid + "), without a key";
  // The frame names the transaction in each case, even where the path gave the operation's id.
  const std::string cancel_frame = R"({"protocol":2,"request":{"command":"cancel","id":")" + transaction +
                                   R"(","by":")" + canceller + "\"}}";
  for (const std::string& path : {"/api/v1/updates/" + op, "/api/v1/updates/" + transaction, "/api/v1/operations/" + op}) {
    // Cleared in each round, so a frame from an earlier path cannot satisfy the search.
    updater.clear_log();
    auto accepted = send("DELETE", path);
    EXPECT_EQ(accepted.status, 200u) << path << accepted.body;
    EXPECT_EQ(accepted.body, R"({"accepted":true})") << path;
    const auto frames = updater.frames();
    // Searched for, not compared with the whole log, since other commands may be logged beside it.
    EXPECT_NE(std::find(frames.begin(), frames.end(), framed(cancel_frame)), frames.end()) << path;
  }
  // From this phase on a cancel is refused with 409, by either route, and the operation goes on
  // running.
  updater.set_phase("applying");
  for (const std::string& path : {"/api/v1/updates/" + op, "/api/v1/operations/" + op}) {
    auto late = send("DELETE", path);
    EXPECT_EQ(late.status, 409u) << path;
    EXPECT_EQ(code_of(late), "UPDATE_CANNOT_CANCEL") << path;
  }
  EXPECT_EQ(operation_member(op, "status"), "running");

  // Cancelled for good: the update task ends the operation and the record.
  updater.set_script({});
  updater.set_phase("downloading");
  EXPECT_EQ(send("DELETE", "/api/v1/updates/" + op).status, 200u);
  EXPECT_EQ(updater.journal()->phase, "cancelled");
  // The operation is read once, without polling, right after this wait, so the test relies on its
  // end being visible by the time the record reads "null".
  ASSERT_TRUE(eventually([&] { return pending_text() == "null"; })) << pending_text();
  EXPECT_EQ(operation_member(op, "status"), "cancelled");
  EXPECT_EQ(operation_member(op, "error"), "OPERATION_CANCELLED");
  stop(*server);
}

TEST_F(UpdateServerWithUpdater, ReadyDrainsTheRunningJobThenApplies) {
  // Four chunks 2.5 s apart keep the job running for about 10 s, long enough to look at the server
  // while it drains.
  install_engine(R"({"chunks":4,"chunk_interval_ms":2500})");
  fixture.publish(test_support::sample_release("1.0.5"));
  auto server = start();
  const std::string op = request_update("1.0.5").first;
  ASSERT_FALSE(op.empty());
  const std::string running = submit_job();
  // The second job is sent only when the first is running, so that it has to wait in the queue.
  ASSERT_TRUE(eventually([&] { return job(running).first == "running"; })) << job(running).first;
  const std::string queued = submit_job();
  EXPECT_EQ(job(queued).first, "queued");

  // The updater reports that the release is ready, which sets the server on its way: hold the
  // chat, enter maintenance, drain, apply.
  updater.set_phase("ready");
  ASSERT_TRUE(eventually([&] { return in_maintenance(); }));
  EXPECT_TRUE(updater.journal()->chat_held.value_or(false)) << "maintenance once the chat coordination is held";
  auto refused = mutate();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(code_of(refused), "SERVER_UPDATING");
  // A well-formed id that belongs to nothing. Its answer is UNKNOWN_OPERATION and not
  // SERVER_UPDATING, so the cancel route is still served in maintenance.
  auto served = send("DELETE", "/api/v1/updates/11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(served.status, 400u);
  EXPECT_EQ(code_of(served), "UNKNOWN_OPERATION");
  // The job may already have ended by this point; the checks inside say something only while it
  // runs.
  if (job(running).first == "running") {
    EXPECT_EQ(updater.journal()->phase, "ready") << "a job still runs";
    EXPECT_EQ(job(queued).first, "queued");
  }

  ASSERT_TRUE(eventually([&] { return updater.journal()->phase == "applying"; }));
  EXPECT_EQ(updater.count("apply"), 2u) << "the coordination, then the apply";
  EXPECT_EQ(job(running).first, "completed");
  // Only the running job is waited for; the queued one is ended with the update's code.
  EXPECT_EQ(job(queued), (std::pair<std::string, std::string>{"failed", "SERVER_UPDATING"}));
  EXPECT_EQ(updater.journal()->phase, "applying");

  updater.set_phase("completed");
  ASSERT_TRUE(eventually([&] { return pending_text() == "null"; })) << pending_text();
  EXPECT_EQ(operation_member(op, "status"), "completed");
  // The empty settings object may be refused for its content, so the test asks only that the
  // answer is no longer 503.
  EXPECT_NE(mutate().status, 503u);
  stop(*server);
}

TEST_F(UpdateServerWithUpdater, DrainTimeoutCancelsTheUpdate) {
  // The shortest drain the settings allow, and a job that outlasts it.
  install_engine(R"({"chunks":40,"chunk_interval_ms":2000})", 30);
  // The 40 chunks, 2 s apart, take about 80 s against a drain limit of 30 s, so the limit is
  // reached first.
  fixture.publish(test_support::sample_release("1.0.5"));
  auto server = start();
  const std::string op = request_update("1.0.5").first;
  ASSERT_FALSE(op.empty());
  const std::string running = submit_job();
  ASSERT_TRUE(eventually([&] { return job(running).first == "running"; }));
  updater.set_phase("ready");
  ASSERT_TRUE(eventually([&] { return in_maintenance(); }));
  // A loop of its own, because eventually() gives up after 30 s, no longer than the drain itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (pending_text() != "null" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(pending_text(), "null");
  EXPECT_EQ(operation_member(op, "status"), "failed");
  EXPECT_EQ(operation_member(op, "error"), "UPDATE_DRAIN_TIMEOUT");
  EXPECT_EQ(updater.count("apply"), 1u) << "the coordination's alone";
  // The server has also withdrawn the transaction at the updater, so the prepared release is not
  // left ready.
  EXPECT_EQ(updater.journal()->phase, "cancelled");
  EXPECT_NE(mutate().status, 503u) << "maintenance off";
  stop(*server);
}

// Follows one update over two server processes: the first takes it as far as apply and stops, the
// second finds the record, stays in maintenance and reports how the updater ended it.
TEST_F(UpdateServerWithUpdater, AnUpdateAcrossTheRestartItCauses) {
  fixture.publish(test_support::sample_release("1.0.5"));
  auto first = start();
  const std::string op = request_update("1.0.5").first;
  ASSERT_FALSE(op.empty());
  ASSERT_TRUE(eventually([&] { return operation_member(op, "phase") == "downloading"; }));

  // Ready: the chat coordination, maintenance, nothing to drain, apply sent.
  updater.set_phase("ready");
  // No job was submitted, so the drain has nothing to wait for and apply follows without a delay.
  ASSERT_TRUE(eventually([&] { return updater.journal()->phase == "applying"; }));
  auto record = server::parse_pending_update(pending_text());
  ASSERT_TRUE(record && *record) << pending_text();
  EXPECT_TRUE((*record)->maintenance);
  // Was 0 after staging; the start of the drain is now on record for the next process too.
  EXPECT_GT((*record)->drain_started, 0u);
  auto refused = mutate();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(code_of(refused), "SERVER_UPDATING");
  auto late = send("DELETE", "/api/v1/updates/" + op);
  EXPECT_EQ(late.status, 409u) << "served in maintenance";
  EXPECT_EQ(code_of(late), "UPDATE_CANNOT_CANCEL");

  // The updater stops the server, installs, fails its health check and rolls back.
  stop(*first);
  // The shutdown must leave the record as it was: writing out the parsed value gives the file's
  // text again, byte for byte.
  EXPECT_EQ(pending_text(), server::write_pending_update_json(**record));
  updater.set_phase("recovered");
  auto gate = std::make_shared<Gate>();
  // Holds back the answer to status, so the second server cannot yet learn how the update ended.
  // The refusal below can therefore come only from the record it found at start.
  updater.set_script([gate](const std::string& tag, const json::Value&) -> std::optional<StandinAnswer> {
    if (tag == "status") gate->pass();
    return std::nullopt;
  });
  // Cleared between the two servers, so the probe count at the end covers the second one alone.
  updater.clear_log();
  auto second = start();
  auto still = mutate();
  EXPECT_EQ(still.status, 503u);
  EXPECT_EQ(code_of(still), "SERVER_UPDATING");
  gate->open();
  ASSERT_TRUE(eventually([&] { return pending_text() == "null"; })) << pending_text();
  // The journal's phase recovered ends the operation as failed, with the code for a rollback,
  // although the operation began in the earlier process.
  EXPECT_EQ(operation_member(op, "status"), "failed");
  EXPECT_EQ(operation_member(op, "error"), "UPDATE_ROLLED_BACK");
  EXPECT_NE(mutate().status, 503u);
  EXPECT_EQ(updater.count("probe"), 0u) << "a record: no settlement";
  stop(*second);
}

// With no record but a transaction still at the updater, the new server cancels that transaction
// and fails the operation left over from the process before.
TEST_F(UpdateServerWithUpdater, StartWithoutRecordSettlesAnInterruptedPreparation) {
  fixture.publish(test_support::sample_release("1.0.5"));
  auto first = start();
  const std::string op = request_update("1.0.5").first;
  ASSERT_FALSE(op.empty());
  // Stopped before the record is overwritten, so that the first server cannot write it again.
  stop(*first);
  // As if the process had ended between staging and writing its record.
  write_file(data / "updates/pending.json", "null");
  updater.set_phase("ready");
  updater.clear_log();
  auto second = start();
  // The operation is found by the id the first process gave it, so it has outlived the restart.
  ASSERT_TRUE(eventually([&] { return operation_member(op, "status") == "failed"; }));
  EXPECT_EQ(operation_member(op, "error"), "UPDATE_PREPARATION_INTERRUPTED");
  const auto commands = updater.commands();
  // Guards the two index accesses below; further commands may follow, but probe and cancel must
  // come first and in this order.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "probe");
  EXPECT_EQ(commands[1], "cancel");
  EXPECT_EQ(updater.journal()->phase, "cancelled");
  EXPECT_EQ(pending_text(), "null");
  stop(*second);
}

}  // namespace
}  // namespace tavrin::testing
