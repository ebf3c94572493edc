// The built server with HF_ENDPOINT and TAVRIN_ENGINE_RELEASES_URL on
// loopback fakes and no catalog service, as a user runs it: the catalog's
// refresh lists the hub's model, its preview and installation run to their
// end, and it answers a chat on the engine of the release list (the stand-in
// engine, packed as llama.cpp packs its Linux build); bytes other than the
// hub's digest are never listed; a download cut by a stop or a crash of the
// server goes on by itself after its restart, one whose host fails says each
// attempt; and one command installs a model without a browser.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/public_source_fakes.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using test_support::PublicSourceFakes;
using test_support::Resource;

const std::string qwen = "Qwen/Qwen2.5-0.5B-Instruct-GGUF";
const std::string qwen_offer = "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M";

class PublicCatalogServer : public ::testing::Test {
 protected:
  PublicCatalogServer() {
    weights = test_support::gguf_model_file(32768, "{%- if tools %}{{ tools }}{%- endif %}", std::string(200'000, 'w'));
    fakes.put_release("b6500", {{"llama-b6500-bin-ubuntu-x64.zip", test_support::standin_release_archive(false)}});
    fakes.put_repository({qwen, {{"README.md", "# Qwen"}, {"qwen2.5-0.5b-instruct-q4_k_m.gguf", weights}}, 32768});
  }

  void start(std::vector<std::string> environment = {}) {
    ServerLaunch launch = test_build ? test_server_launch({}) : ServerLaunch{};
    launch.environment = {"HF_ENDPOINT=" + fakes.hub_endpoint(), "TAVRIN_ENGINE_RELEASES_URL=" + fakes.releases_url()};
    launch.environment.insert(launch.environment.end(), environment.begin(), environment.end());
    server.emplace(std::vector<std::string>{"--data-dir", data.string(), "--port", std::to_string(port)}, launch);
    const auto ready = server->read_line(std::chrono::seconds(60));
    ASSERT_TRUE(ready && ready->starts_with("SERVER_READY")) << server->stderr_text();
  }
  void stop() {
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(), 0) << server->stderr_text();
    server.reset();
  }

  CurlResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args{"-X", method, base() + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    return run_curl(args);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The installation of an offer as the console starts it: its operation's id.
  std::string begin_install(const std::string& offer) {
    const CurlResult preview = call("POST", "/api/v1/installations/preview", R"({"offer":")" + offer + R"("})");
    EXPECT_EQ(preview.status, 200u) << preview.body;
    const json::Value plan = body_of(preview);
    const CurlResult started = call("POST", "/api/v1/installations",
                                    R"({"offer":")" + offer + R"(","plan_token":")" +
                                        std::string(json::member_or_null(plan, "plan_token").as_string()) + R"("})");
    EXPECT_EQ(started.status, 202u) << started.body;
    return std::string(json::member_or_null(body_of(started), "id").as_string());
  }
  // The installation of an offer followed to its end: the operation as it ended.
  json::Value install(const std::string& offer) { return follow(begin_install(offer)); }
  json::Value follow(const std::string& id) {
    return wait_for(id, [](const json::Value& operation) { return !json::is_text(operation.at("status"), "running"); });
  }
  // The operation once it is as `wanted` says, asked every 50 ms.
  json::Value wait_for(const std::string& id, const std::function<bool(const json::Value&)>& wanted) {
    json::Value last;
    for (int i = 0; i < 1200; ++i) {
      const json::Value listed = body_of(call("GET", "/api/v1/operations"));
      for (const auto& operation : listed.at("data").as_array())
        if (json::is_text(operation.at("id"), id)) last = operation;
      if (!last.is_null() && wanted(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "operation " << id << " is not as wanted: " << json::write_compact(last);
    return nullptr;
  }
  bool served(const std::string& id) { return call("GET", "/v1/models").body.find("\"" + id + "\"") != std::string::npos; }
  bool answers(const std::string& id) {
    const CurlResult chat = call("POST", "/v1/chat/completions",
                                 R"({"model":")" + id + R"(","messages":[{"role":"user","content":"Hello"}]})");
    return chat.status == 200 && chat.body.find("Hello from the stand-in engine.") != std::string::npos;
  }
  // `add-model.sh --from-hub` against this server.
  RunResult from_hub(const std::string& repository) {
    ServerLaunch launch;
    launch.binary = "/bin/bash";
    launch.environment.push_back(std::string("TAVRIN_AI_SERVER=") + TAVRIN_SERVER_BINARY);
    return run_server_command({(test_paths::source_root() / "scripts" / "add-model.sh").string(), "--from-hub", repository,
                               "--port", std::to_string(port)},
                              std::chrono::seconds(120), launch);
  }
  // What the downloads folder holds of an offer.
  std::vector<std::string> downloads_of(const std::string& offer) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data / "downloads", error))
      if (entry.path().filename().string().starts_with(offer)) names.push_back(entry.path().filename().string());
    return names;
  }

  PublicSourceFakes fakes;
  std::string weights;
  const fs::path data = temp_folder("public-catalog-server");
  const unsigned short port = free_port();
  std::optional<ServerProcess> server;
  bool test_build = false;  // the build that reads TAVRIN_TEST_* variables
};

TEST_F(PublicCatalogServer, FromTheHubsListingToAChatAnswer) {
  const std::string other(150'000, 'x');
  const std::string altered_weights = test_support::gguf_model_file(8192, "{{ messages }}", other);
  fakes.put_repository({"bad/Altered-GGUF", {{"altered-Q8_0.gguf", altered_weights}}, 8192, "{{ messages }}", 10});
  Resource altered{200, altered_weights};
  altered.alter_at = altered_weights.size() - 10;
  fakes.files.put(PublicSourceFakes::file_path(sha256_hex(altered_weights)), altered);
  start();

  const CurlResult refreshed = call("POST", "/api/v1/catalog/refresh", "{}");
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  const json::Value catalog = body_of(refreshed);
  EXPECT_EQ(catalog.at("listing").at("source"), "public");
  const json::Value* offer = nullptr;
  for (const auto& candidate : catalog.at("catalog").at("offers").as_array())
    if (json::is_text(candidate.at("id"), qwen_offer)) offer = &candidate;
  ASSERT_TRUE(offer) << refreshed.body;
  EXPECT_EQ(offer->at("model_info").at("quantization"), "Q4_K_M");
  EXPECT_EQ(offer->at("context"), 32768);

  const json::Value installed = install(qwen_offer);
  ASSERT_EQ(installed.at("status"), "completed") << json::write_compact(installed);
  EXPECT_TRUE(served(qwen_offer));
  const CurlResult chat = call("POST", "/v1/chat/completions",
                               R"({"model":")" + qwen_offer + R"(","messages":[{"role":"user","content":"Hello"}]})");
  EXPECT_EQ(chat.status, 200u) << chat.body;
  EXPECT_NE(chat.body.find("Hello from the stand-in engine."), std::string::npos) << chat.body;

  // Bytes that are not the hub's: refused, and nothing of them listed.
  const json::Value refused = install("bad--Altered-GGUF-Q8_0");
  EXPECT_EQ(refused.at("status"), "failed");
  EXPECT_EQ(refused.at("error"), "INTEGRITY_FAILED");
  EXPECT_FALSE(served("bad--Altered-GGUF-Q8_0"));
  EXPECT_EQ(call("GET", "/api/v1/installed").body.find("bad--Altered-GGUF"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "models" / "bad--Altered-GGUF-Q8_0"));
}

// A model's download cut halfway by a stop of the server (SIGTERM) or a crash
// (SIGKILL): the next start goes on with it by itself, from the kept bytes,
// and the operations show it meanwhile. Cut again before anything more came:
// after a stop it goes on again; after a second crash it waits for a Retry,
// its bytes kept, since it may be what ends the server.
class PublicCatalogRestart : public PublicCatalogServer, public ::testing::WithParamInterface<int> {
 protected:
  void cut() {
    server->signal(GetParam());
    server->wait();
    server.reset();
  }
};

TEST_P(PublicCatalogRestart, ADownloadCutByAStopOrACrashGoesOnByItselfFromTheKeptBytes) {
  const std::string path = PublicSourceFakes::file_path(sha256_hex(weights));
  const std::size_t half = weights.size() / 2;
  const fs::path part = data / "downloads" / (qwen_offer + "-" + sha256_hex(weights) + ".part");
  const std::string resumed_range = "bytes=" + std::to_string(half) + "-";
  Resource halfway{200, weights};
  halfway.pauses = {{half, std::chrono::minutes(10)}};
  fakes.files.put(path, halfway);
  start();
  ASSERT_EQ(call("POST", "/api/v1/catalog/refresh", "{}").status, 200u);
  const std::string id = begin_install(qwen_offer);
  for (int i = 0; i < 1200 && !(fs::exists(part) && fs::file_size(part) == half); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(fs::file_size(part), half);
  cut();

  // The source answers the resumed request with its head and nothing more: no progress.
  Resource silent{200, weights};
  silent.cut_after = 0;
  silent.stall = true;
  fakes.files.put(path, silent);
  fakes.files.clear_log();
  start();
  const json::Value resumed = wait_for(id, [&](const json::Value&) { return !fakes.files.requests_for(path).empty(); });
  ASSERT_FALSE(resumed.is_null());
  EXPECT_EQ(fakes.files.requests_for(path).at(0).header("range"), resumed_range);
  EXPECT_EQ(resumed.at("status"), "running");
  EXPECT_EQ(resumed.at("phase"), "downloading");
  EXPECT_TRUE(resumed.at("resumed_at").is_number()) << json::write_compact(resumed);
  // The engine installed before the cut, and half of the model.
  const std::uint64_t held = resumed.at("total").to_number<std::uint64_t>() - weights.size() + half;
  EXPECT_EQ(resumed.at("bytes").to_number<std::uint64_t>(), held);
  cut();

  fakes.files.put(path, Resource{200, weights});
  fakes.files.clear_log();
  start();
  if (GetParam() == SIGKILL) {
    const json::Value waiting = follow(id);
    EXPECT_EQ(waiting.at("status"), "failed");
    EXPECT_EQ(waiting.at("error"), "SERVER_ENDED_UNCLEANLY");
    EXPECT_EQ(waiting.at("bytes").to_number<std::uint64_t>(), held);
    EXPECT_TRUE(fakes.files.requests_for(path).empty());
    EXPECT_EQ(fs::file_size(part), half);
    // Retry.
    ASSERT_EQ(install(qwen_offer).at("status"), "completed");
  } else {
    const json::Value completed = follow(id);
    ASSERT_EQ(completed.at("status"), "completed") << json::write_compact(completed);
    EXPECT_TRUE(completed.at("retry").is_null());
  }
  const auto fetched = fakes.files.requests_for(path);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].header("range"), resumed_range);
  EXPECT_TRUE(answers(qwen_offer));
}

INSTANTIATE_TEST_SUITE_P(StopAndCrash, PublicCatalogRestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "Stop" : "Crash"; });

// A download cut by a stop whose repository is gone from the hub when the
// server starts again: it ends with the hub's reason, its bytes kept.
TEST_F(PublicCatalogServer, AResumedDownloadWhoseRepositoryIsGoneEndsWithTheHubsReason) {
  const std::string path = PublicSourceFakes::file_path(sha256_hex(weights));
  Resource halfway{200, weights};
  halfway.pauses = {{weights.size() / 2, std::chrono::minutes(10)}};
  fakes.files.put(path, halfway);
  start();
  ASSERT_EQ(call("POST", "/api/v1/catalog/refresh", "{}").status, 200u);
  const std::string id = begin_install(qwen_offer);
  // The engine, then half of the model.
  const json::Value halfway_done = wait_for(id, [&](const json::Value& operation) {
    return operation.at("bytes").to_number<std::uint64_t>() ==
           operation.at("total").to_number<std::uint64_t>() - weights.size() + weights.size() / 2;
  });
  ASSERT_FALSE(halfway_done.is_null());
  stop();

  fakes.override_hub([](const test_support::LoggedRequest& request) -> std::optional<Resource> {
    if (request.target.find("/resolve/") == std::string::npos) return std::nullopt;
    return Resource{404, "Repository not found", {{"X-Error-Code", "RepoNotFound"}}};
  });
  start();
  const json::Value ended = follow(id);
  EXPECT_EQ(ended.at("status"), "failed");
  EXPECT_EQ(ended.at("error"), "HUB_REPOSITORY_NOT_FOUND");
  EXPECT_TRUE(ended.at("resumed_at").is_number());
  EXPECT_EQ(ended.at("bytes"), halfway_done.at("bytes"));
  EXPECT_EQ(downloads_of(qwen_offer).size(), 1u);
}

// The host of the model's files fails three times, then serves: the operation
// says each attempt that comes, of how many, why the one before failed and
// when it starts. Each later request is answered once the test has seen its
// attempt said, so that no short wait can pass unseen.
TEST_F(PublicCatalogServer, AFailingHostShowsEachAttemptWithItsReasonAndTime) {
  const std::string path = PublicSourceFakes::file_path(sha256_hex(weights));
  constexpr std::uint32_t failures = 3;
  struct Turns {
    std::mutex mutex;
    std::condition_variable said;
    std::uint32_t seen = 1;  // the attempts the test has seen said
    std::uint32_t asked = 0;
  };
  auto turns = std::make_shared<Turns>();
  fakes.files.respond_with([turns, path](const test_support::LoggedRequest& request) -> std::optional<Resource> {
    if (!request.target.starts_with(path)) return std::nullopt;
    std::unique_lock lock(turns->mutex);
    const std::uint32_t attempt = ++turns->asked;
    turns->said.wait_for(lock, std::chrono::seconds(60), [&] { return turns->seen >= attempt; });
    if (attempt <= failures) return Resource{503, "unavailable"};
    return std::nullopt;
  });
  test_build = true;
  start({"TAVRIN_TEST_DOWNLOAD_RETRY_MS=100,100,100,100"});
  ASSERT_EQ(call("POST", "/api/v1/catalog/refresh", "{}").status, 200u);
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string id = begin_install(qwen_offer);
  for (std::uint32_t attempt = 2; attempt <= failures + 1; ++attempt) {
    SCOPED_TRACE(attempt);
    const json::Value said = wait_for(id, [&](const json::Value& operation) {
      const json::Value& retry = operation.at("retry");
      return retry.is_object() && retry.at("attempt") == attempt;
    });
    ASSERT_FALSE(said.is_null());
    const json::Value& retry = said.at("retry");
    EXPECT_EQ(retry.at("attempts"), 5);
    EXPECT_EQ(retry.at("reason"), "DOWNLOAD_FAILED");
    EXPECT_EQ(retry.at("http_status"), 503);
    const auto next = retry.at("next_attempt_at").to_number<std::uint64_t>();
    EXPECT_GE(next, before);
    EXPECT_LE(next, static_cast<std::uint64_t>(std::time(nullptr)) + 1);
    EXPECT_EQ(said.at("status"), "running");
    {
      std::lock_guard lock(turns->mutex);
      turns->seen = attempt;
    }
    turns->said.notify_all();
  }
  const json::Value completed = follow(id);
  ASSERT_EQ(completed.at("status"), "completed") << json::write_compact(completed);
  EXPECT_TRUE(completed.at("retry").is_null());
  EXPECT_EQ(fakes.files.requests_for(path).size(), failures + 1);
}

TEST_F(PublicCatalogServer, OneCommandInstallsAHubModelWithoutABrowser) {
  fakes.put_repository({"me/Added-GGUF",
                        {{"added-Q8_0.gguf", test_support::gguf_model_file(8192, "{{ m }}", std::string(1000, 'q'))},
                         {"added-Q4_K_M.gguf", test_support::gguf_model_file(8192, "{{ m }}", std::string(500, 'k'))}},
                        8192},
                       false);
  start();
  ServerLaunch launch;
  launch.binary = "/bin/bash";
  launch.environment.push_back(std::string("TAVRIN_AI_SERVER=") + TAVRIN_SERVER_BINARY);
  const RunResult run = run_server_command(
      {(test_paths::source_root() / "scripts" / "add-model.sh").string(), "--from-hub", "me/Added-GGUF:Q8_0", "--port",
       std::to_string(port)},
      std::chrono::seconds(120), launch);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Installing me--Added-GGUF-Q8_0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("The model me--Added-GGUF-Q8_0 is installed and served now."), std::string::npos) << run.out;
  EXPECT_TRUE(served("me--Added-GGUF-Q8_0"));
  EXPECT_FALSE(served("me--Added-GGUF-Q4_K_M"));

  const RunResult missing = run_server_command(
      {(test_paths::source_root() / "scripts" / "add-model.sh").string(), "--from-hub", "me/Added-GGUF:IQ2_XXS", "--port",
       std::to_string(port)},
      std::chrono::seconds(120), launch);
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("me/Added-GGUF has no IQ2_XXS offer: it offers Q8_0, Q4_K_M."), std::string::npos) << missing.err;
}

// The release list answering 403 rate-limited from a fresh start: the hub's
// offers are listed, the engine said to be out of reach until the limit's
// reset. Once an engine is installed, the limit keeps no hub model from it.
TEST_F(PublicCatalogServer, ARateLimitedReleaseListKeepsNoModelFromItsEngine) {
  const auto reset = static_cast<std::uint64_t>(std::time(nullptr)) + 3000;
  fakes.limit_releases(reset);
  start();
  const CurlResult refreshed = call("POST", "/api/v1/catalog/refresh", "{}");
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  const json::Value listed = body_of(refreshed);
  std::vector<std::string> kinds;
  for (const auto& offer : listed.at("catalog").at("offers").as_array()) kinds.emplace_back(offer.at("kind").as_string());
  EXPECT_EQ(kinds, std::vector<std::string>{"model"});
  EXPECT_EQ(listed.at("listing").at("unavailable"),
            json::parse_value(R"([{"repository":"ggml-org/llama.cpp","code":"ENGINE_RELEASES_RATE_LIMITED","retry_at":)" +
                              std::to_string(reset) + R"(,"detail":null}])")
                .value());
  const RunResult refused = from_hub(qwen);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("The engine's release list (GitHub) asks this address to wait until "), std::string::npos)
      << refused.err;
  stop();

  // The limit over, an engine comes with the first model; then the limit again, and nothing kept of the list.
  fakes.unlimit_releases();
  fs::remove(data / "engine-releases.json");
  start();
  ASSERT_EQ(call("POST", "/api/v1/catalog/refresh", "{}").status, 200u);
  ASSERT_EQ(install(qwen_offer).at("status"), "completed");
  stop();
  fakes.limit_releases(reset);
  fs::remove(data / "engine-releases.json");
  fakes.put_repository({"me/Second-GGUF", {{"second-Q8_0.gguf", test_support::gguf_model_file(8192, "{{ m }}", std::string(900, 's'))}},
                        8192});
  start();
  const json::Value second = body_of(call("POST", "/api/v1/catalog/refresh", "{}"));
  EXPECT_EQ(second.at("listing").at("unavailable").at(0).at("code"), "ENGINE_RELEASES_RATE_LIMITED");
  const json::Value installed = install("me--Second-GGUF-Q8_0");
  ASSERT_EQ(installed.at("status"), "completed") << json::write_compact(installed);
  EXPECT_TRUE(answers("me--Second-GGUF-Q8_0"));
  EXPECT_TRUE(answers(qwen_offer));
}

// A connection cut after a third of the weights, once: the installation
// completes by itself. Installed and then removed, nothing of the model stays
// in the downloads folder.
TEST_F(PublicCatalogServer, ACutDownloadGoesOnAndARemovedModelLeavesNothing) {
  const std::string path = PublicSourceFakes::file_path(sha256_hex(weights));
  fakes.files.cut_next(path, weights.size() / 3);
  start();
  ASSERT_EQ(call("POST", "/api/v1/catalog/refresh", "{}").status, 200u);
  const json::Value installed = install(qwen_offer);
  ASSERT_EQ(installed.at("status"), "completed") << json::write_compact(installed);
  const auto fetched = fakes.files.requests_for(path);
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[1].header("range"), "bytes=" + std::to_string(weights.size() / 3) + "-");
  EXPECT_TRUE(answers(qwen_offer));
  EXPECT_EQ(downloads_of(qwen_offer), std::vector<std::string>{});

  const CurlResult removed = call("DELETE", "/api/v1/installed/" + qwen_offer, "{}");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_FALSE(fs::exists(data / "models" / qwen_offer));
  EXPECT_EQ(downloads_of(qwen_offer), std::vector<std::string>{});
}

// The hub's refusals named as it names them, in the API and by the command:
// a mistyped repository is a name to check, a refused HF_TOKEN is named.
TEST_F(PublicCatalogServer, AMistypedRepositoryAndARefusedTokenAreSaidAsSuch) {
  start();
  const std::string mistyped = "Qwen/Qwen2.5-0.5B-Instruct-GUFF";
  const CurlResult refreshed = call("POST", "/api/v1/catalog/refresh", R"({"repositories":[")" + mistyped + R"("]})");
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  EXPECT_EQ(body_of(refreshed).at("listing").at("unavailable"),
            json::parse_value(R"([{"repository":")" + mistyped + R"(","code":"HUB_REPOSITORY_NOT_FOUND","retry_at":null,"detail":null}])")
                .value());
  const RunResult typo = from_hub(mistyped + ":Q4_K_M");
  EXPECT_EQ(typo.exit_status, 1);
  EXPECT_NE(typo.err.find("The hub has no repository " + mistyped + ": check its name"), std::string::npos) << typo.err;
  EXPECT_NE(typo.err.find("HUB_REPOSITORY_NOT_FOUND"), std::string::npos) << typo.err;
  stop();

  start({"HF_TOKEN=hf_expiredTokenOfSomeone"});
  const CurlResult refused = call("POST", "/api/v1/catalog/refresh", "{}");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(code_of(refused), "HUB_TOKEN_REFUSED");
  const RunResult token = from_hub(qwen);
  EXPECT_EQ(token.exit_status, 1);
  EXPECT_NE(token.err.find("The hub refused the token in HF_TOKEN"), std::string::npos) << token.err;
}

// Through the built server and the command: a repository that fails is
// named alone and the rest stay listed, after a restart too; a revoked
// GITHUB_TOKEN and the 33rd added repository are said by their codes and words.
TEST_F(PublicCatalogServer, OneRepositoryFailsAloneAndRefusalsAreNamed) {
  fakes.put_repository({"me/Broken-GGUF", {{"broken-Q8_0.gguf", test_support::gguf_model_file(8192, "{{ m }}", "b")}}, 8192});
  fakes.override_hub([](const test_support::LoggedRequest& request) -> std::optional<Resource> {
    if (request.target.starts_with("/api/models/me/Broken-GGUF/tree/")) return Resource{500, "Internal Server Error"};
    return std::nullopt;
  });
  const auto listed = [&] {
    const CurlResult refreshed = call("POST", "/api/v1/catalog/refresh", "{}");
    EXPECT_EQ(refreshed.status, 200u) << refreshed.body;
    const json::Value body = body_of(refreshed);
    bool qwen_offered = false;
    for (const auto& offer : body.at("catalog").at("offers").as_array()) qwen_offered = qwen_offered || json::is_text(offer.at("id"), qwen_offer);
    EXPECT_TRUE(qwen_offered) << refreshed.body;
    EXPECT_EQ(body.at("listing").at("unavailable"),
              json::parse_value(R"([{"repository":"me/Broken-GGUF","code":"HUB_REFUSED","retry_at":null,"detail":null}])").value());
  };
  start();
  listed();
  stop();
  start();
  listed();
  stop();

  const std::string revoked = "ghp_revokedTokenOfSomeoneElse";
  fakes.revoke_release_token(revoked);
  fs::remove(data / "engine-releases.json");
  fakes.releases.clear_log();
  start({"GITHUB_TOKEN=" + revoked});
  const json::Value refreshed = body_of(call("POST", "/api/v1/catalog/refresh", "{}"));
  EXPECT_EQ(refreshed.at("listing").at("unavailable").at(0),
            json::parse_value(R"({"repository":"ggml-org/llama.cpp","code":"ENGINE_RELEASES_TOKEN_REFUSED","retry_at":null,"detail":null})").value());
  const RunResult token = from_hub(qwen);
  EXPECT_EQ(token.exit_status, 1);
  EXPECT_NE(token.err.find("GitHub refused the token in GITHUB_TOKEN"), std::string::npos) << token.err;
  EXPECT_EQ(fakes.release_list_requests(), 1u) << "the refused token is not sent again";

  std::string added;
  for (int i = 0; i < 32; ++i) added += std::string(i ? "," : "") + "\"me/repository-" + std::to_string(i) + "\"";
  ASSERT_EQ(call("POST", "/api/v1/catalog/refresh", R"({"repositories":[)" + added + "]}").status, 200u);
  const CurlResult full = call("POST", "/api/v1/catalog/refresh", R"({"repositories":[)" + added + R"(,"me/one-more"]})");
  EXPECT_EQ(full.status, 409u);
  EXPECT_EQ(code_of(full), "CATALOG_REPOSITORY_LIMIT");
  const RunResult limited = from_hub("me/one-more");
  EXPECT_EQ(limited.exit_status, 1);
  EXPECT_NE(limited.err.find("The catalog holds 32 added repositories"), std::string::npos) << limited.err;
}

// The shell commands of the README's section on running a model from the
// catalog, continuation lines joined, in their order.
std::vector<std::string> readme_commands() {
  const std::string readme = read_file(test_paths::source_root() / "README.md");
  const auto from = readme.find("## Run a model");
  const auto to = readme.find("### A model file and an engine of your own");
  std::vector<std::string> commands;
  std::string command;
  bool in_block = false;
  std::size_t at = from;
  while (at < to) {
    const auto end = readme.find('\n', at);
    const std::string line = readme.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("```")) {
      in_block = line == "```sh";
      continue;
    }
    if (!in_block) continue;
    command += line;
    if (command.ends_with("\\")) {
      command.pop_back();
      continue;
    }
    commands.push_back(command);
    command.clear();
  }
  return commands;
}

TEST_F(PublicCatalogServer, TheReadmesWayToAModelRunsAsWritten) {
  start();
  const auto commands = readme_commands();
  ASSERT_EQ(commands.size(), 4u);
  ServerLaunch shell;
  shell.binary = "/bin/sh";
  shell.environment.push_back(std::string("TAVRIN_AI_SERVER=") + TAVRIN_SERVER_BINARY);
  std::vector<RunResult> runs;
  for (std::string command : commands) {
    // This server's port, and the script of this checkout.
    for (std::size_t at; (at = command.find("http://127.0.0.1:32180")) != std::string::npos;)
      command.replace(at, 22, base());
    if (command.starts_with("scripts/add-model.sh"))
      command = (test_paths::source_root() / command).string() + " --port " + std::to_string(port);
    // A line's end after an answer that has none, for the reader of lines.
    runs.push_back(run_server_command({"-c", command + " && echo"}, std::chrono::seconds(120), shell));
    ASSERT_EQ(runs.back().exit_status, 0) << command << "\n" << runs.back().out << runs.back().err;
    // The installation's operation, followed as the README says.
    if (runs.size() == 2) {
      const auto started = json::parse_value(runs.back().out);
      ASSERT_TRUE(started && started->is_object()) << runs.back().out;
      EXPECT_EQ(follow(std::string(started->at("id").as_string())).at("status"), "completed");
    }
  }
  EXPECT_NE(runs[0].out.find(qwen_offer), std::string::npos) << runs[0].out;
  EXPECT_NE(runs[2].out.find("The model " + qwen_offer + " is installed already."), std::string::npos) << runs[2].out;
  EXPECT_NE(runs[3].out.find("Hello from the stand-in engine."), std::string::npos) << runs[3].out;
}

}  // namespace
}  // namespace tavrin::testing
