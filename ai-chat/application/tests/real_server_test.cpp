// The backend's operations against the built server: a data directory laid
// out by tavrin-server-fixture (the stand-in engine, model "m1" that lists
// text and vision, one inference key), the test build of the server on a
// free loopback port, and the stand-in's record of what reached it. And the
// connection test over HTTPS against a service of the test authority.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ai-chat/application/attachments.hpp"
#include "ai-chat/application/tests/backend_harness.hpp"
#include "ai-chat/transport/probe_request.hpp"
#include "ai-chat/transport/server_client.hpp"
#include "ai-chat/transport/tests/async_run.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/public_source_fakes.hpp"
#include "test-support/test_paths.hpp"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using chat::testing::BackendHarness;
namespace fs = std::filesystem;

// One content delta of the engine's streamed chat completion.
std::string engine_chunk(const std::string& content, const char* finish = nullptr) {
  json::Object delta;
  // An empty text leaves the delta empty instead of sending an empty content. So engine_chunk("",
  // "stop") has {} as its delta and "stop" as its finish_reason, while a text chunk has null
  // there.
  if (!content.empty()) delta["content"] = content;
  json::Object choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? json::Value(finish) : json::Value()}};
  // The blank line is what ends one server-sent event, so each returned string is a complete
  // event.
  return "data: " + json::write_compact(json::Value(json::Object{{"choices", json::Array{choice}}})) + "\n\n";
}

const std::vector<std::string> answer_chunks{"Hel", "lo ", "from ", "the ", "stand-in."};

// The answer streamed as those chunks, a little apart, or whole when not streamed.
json::Object answering_scenario() {
  json::Array pieces;
  std::string whole;
  for (const auto& chunk : answer_chunks) {
    pieces.emplace_back(engine_chunk(chunk));
    whole += chunk;
  }
  // The finish comes in a chunk of its own without text, followed by the end mark. With the five
  // texts that makes seven pieces.
  pieces.emplace_back(engine_chunk("", "stop"));
  pieces.emplace_back("data: [DONE]\n\n");
  return json::Object{{"stream_pieces", pieces}, {"piece_interval_ms", 60}, {"answer", whole}};
}

// A PNG of one pixel.
const std::string one_pixel_png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

// The order matters: a start function sets url_, and key_ where there is one, then open_backend()
// and the connection follow. The helpers that assert return void, and a fatal failure only leaves
// the helper itself, so tests wrap them in ASSERT_NO_FATAL_FAILURE to stop there too.
class RealServerTest : public BackendHarness {
 protected:
  void TearDown() override {
    // The harness is taken down first, while the server is still there for whatever the backend
    // has open.
    BackendHarness::TearDown();
    if (server_) {
      // The server is asked to end and given up to 30 seconds. Its data directory is removed only
      // afterwards, so it is not deleted under a running process.
      server_->signal(SIGTERM);
      server_->wait(std::chrono::seconds(30));
      server_.reset();
    }
    if (!server_data_.empty()) fs::remove_all(server_data_);
  }

  // Lays out the server's data directory, writes the stand-in's scenario and
  // starts the server.
  void start_server(const json::Object& scenario) {
    server_data_ = tavrin::testing::temp_folder("chat-real-server");
    const std::string command = std::string(TAVRIN_SERVER_FIXTURE) + " --data-dir " + server_data_.string() +
                                " --engine " + TAVRIN_STANDIN_ENGINE +
                                " --model m1 --capability text --capability vision";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    // The fixture prints the key as its first line. It is read before pclose, which closes the
    // stream, and judged only after the exit status, so a failed fixture is reported as such.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ASSERT_EQ(::pclose(pipe), 0) << "the fixture failed";
    ASSERT_TRUE(read);
    // fgets keeps the line ending. It has to go because the key is pasted into a JSON string
    // later.
    key_ = line;
    while (!key_.empty() && (key_.back() == '\n' || key_.back() == '\r')) key_.pop_back();
    // Written before the server starts. The stream is a temporary and closes at the end of this
    // statement, so the file is complete by then.
    std::ofstream(engine_folder() / "standin-scenario.json") << json::write_compact(json::Value(scenario));
    run_server({});
  }

  // The server on a fresh data directory without models, its public catalog on `fakes`.
  void start_public_server(const test_support::PublicSourceFakes& fakes) {
    // No fixture runs here, so key_ stays empty and the test connects without a key.
    server_data_ = tavrin::testing::temp_folder("chat-real-server");
    run_server({"HF_ENDPOINT=" + fakes.hub_endpoint(), "TAVRIN_ENGINE_RELEASES_URL=" + fakes.releases_url()});
  }

  void run_server(const std::vector<std::string>& environment) {
    // A port that was free when chosen can be taken before the server binds it, so up to three
    // ports are tried. Only that failure is tried again; another one ends the test with the
    // server's own error text.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const unsigned short port = tavrin::testing::free_port();
      server_ = std::make_unique<tavrin::testing::ServerProcess>(
          std::vector<std::string>{"--data-dir", server_data_.string(), "--port", std::to_string(port)},
          tavrin::testing::ServerLaunch{.environment = environment});
      const auto ready = server_->read_line(std::chrono::seconds(60));
      // The whole line must match, port included, so url_ is set only when the server reports the
      // port it was given.
      if (ready == "SERVER_READY port=" + std::to_string(port) + " transport=http") {
        url_ = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      // Read before the reset below, which destroys the process object that holds the text.
      const std::string error = server_->stderr_text();
      server_.reset();
      ASSERT_NE(error.find("PORT_UNAVAILABLE"), std::string::npos) << error;
    }
    FAIL() << "no free port could be bound";
  }

  fs::path engine_folder() const { return server_data_ / "engines" / "standin" / "runtime"; }

  // What the stand-in recorded: its requests to this path, or its starts.
  std::vector<json::Value> engine_records(const std::string& kind, const std::string& path = "") const {
    // If the file does not exist yet the loop ends at once and the list is empty, so callers can
    // poll before the engine has started.
    std::ifstream file(engine_folder() / "standin-record.jsonl");
    std::vector<json::Value> found;
    std::string text;
    while (std::getline(file, text)) {
      // A line that does not parse is skipped, since the file may be read while its last line is
      // still being written.
      auto record = json::parse_value(text);
      if (!record || record->at("record") != json::Value(kind)) continue;
      // An empty path takes the records of the kind whatever their path, as the search for "start"
      // does.
      if (!path.empty() && record->at("path") != json::Value(path)) continue;
      found.push_back(std::move(*record));
    }
    return found;
  }

  // test_connection and save_connection of the server with its key.
  void connect_to_server() {
    // The address is sent with a slash at its end and is expected back without one, which the
    // check on the url below relies on.
    auto tested = op(R"({"op":"test_connection","url":")" + url_ + R"(/","key":")" + key_ + "\"}");
    ASSERT_TRUE(tested) << tested.error().code;
    EXPECT_EQ(tested->at("connection").at("url"), json::Value(url_));
    // The request has no "remember", and the save then keeps the key for the session only.
    auto saved = op(R"({"op":"save_connection","ticket":")" + std::string(tested->at("ticket").as_string()) + "\"}");
    ASSERT_TRUE(saved) << saved.error().code;
    EXPECT_EQ(saved->at("secret_status"), "session");
  }

  // The text is pasted into JSON as it is, so it must hold no quotes or backslashes. The function
  // returns a value, so it cannot use ASSERT; a refused send gives null at once, because no
  // terminal event would come to wait for.
  json::Value send_and_wait(const std::string& chat, const std::string& text) {
    auto sent = op(R"({"op":"send","chat_id":")" + chat + R"(","text":")" + text + "\"}");
    EXPECT_TRUE(sent) << sent.error().code;
    if (!sent) return nullptr;
    return wait_for_terminal(chat);
  }

  // Empty until a start function sets it, which is how TearDown knows whether there is a directory
  // to remove.
  fs::path server_data_;
  std::string key_;
  // Has no slash at its end, so it can be compared with the address the backend stores.
  std::string url_;
  // Null before the start and between failed attempts, so TearDown checks it first.
  std::unique_ptr<tavrin::testing::ServerProcess> server_;
};

TEST_F(RealServerTest, ATurnStreamsTheStandInsChunksThroughWaitingAndRespondingIntoOneCompletedRow) {
  ASSERT_NO_FATAL_FAILURE(start_server(answering_scenario()));
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_to_server());
  const std::string chat = new_chat("m1");
  ASSERT_FALSE(chat.empty());
  const json::Value terminal = send_and_wait(chat, "Hi there");
  std::string joined;
  for (const auto& chunk : answer_chunks) joined += chunk;
  EXPECT_EQ(terminal.at("status"), "completed") << json::write_compact(terminal);
  EXPECT_EQ(terminal.at("text"), json::Value(joined));
  EXPECT_TRUE(terminal.at("error").is_null());

  const auto events = events_of(chat);
  // The least there can be is the waiting event, one with text and the terminal one. How many come
  // between depends on timing, so only a lower bound is fixed.
  ASSERT_GE(events.size(), 3u);
  const auto& waiting = events[0].event.at("message");
  EXPECT_EQ(waiting.at("status"), "waiting");
  // The count is already known in the first event, before the engine has answered anything.
  ASSERT_TRUE(waiting.at("input_tokens").is_number());
  EXPECT_GE(waiting.at("input_tokens").to_number<std::uint64_t>(), 1u);
  const auto& first = events[1].event.at("message");
  EXPECT_EQ(first.at("status"), "responding");
  const std::string first_text(first.at("text").as_string());
  EXPECT_FALSE(first_text.empty());
  // The first event may carry one chunk or several, "Hel" or "Hello ", so it is only required to
  // be a beginning of the whole answer.
  EXPECT_TRUE(joined.starts_with(first_text)) << first_text;
  expect_paced_progress_then_one_terminal(events);
  const auto rows = messages_of(chat);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("text"), "Hi there");
  // The stored row must equal the message of the terminal event, so a view built from events and
  // one built from storage agree.
  EXPECT_EQ(rows[1], terminal);
  EXPECT_EQ(rows[1].at("input_tokens"), waiting.at("input_tokens"));

  // The engine was asked with the user's text, streamed.
  const auto asked = engine_records("request", "/v1/chat/completions");
  ASSERT_FALSE(asked.empty());
  const std::string body(asked.back().at("body").as_string());
  EXPECT_NE(body.find("Hi there"), std::string::npos) << body;
  EXPECT_NE(body.find("\"stream\":true"), std::string::npos) << body;

  // The probe of the same model: counted, then one plain answer.
  auto client = backend_->current_client();
  // Calls the probe directly and not through op(). The coroutine is given a reference to the
  // client, which stays valid because the local variable lives until get() returns.
  auto probe = boost::asio::co_spawn(io_, chat::run_probe_request(*client, "m1", "Say hi"), boost::asio::use_future).get();
  ASSERT_TRUE(probe) << probe.error().code;
  EXPECT_EQ(probe->at("text"), json::Value(joined));
  EXPECT_EQ(probe->at("status"), "completed");
  EXPECT_GE(probe->at("input_tokens").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(probe->at("model"), "m1");
}

TEST_F(RealServerTest, AttachedFilesReachTheServerAsTheirParts) {
  json::Object seeing = answering_scenario();
  // The scenario is given vision as well, since this case sends an image after the text file.
  seeing["vision"] = true;
  ASSERT_NO_FATAL_FAILURE(start_server(seeing));
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_to_server());
  const std::string chat = new_chat("m1");
  // The folder lies beside the data directory and not in it, so the attached files are ordinary
  // files from outside. The test removes it itself at the end.
  const fs::path folder = data_.string() + "-files";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.md") << "# notes from the file";
  std::ofstream(folder / "dot.png", std::ios::binary) << base64_decode_strict(one_pixel_png_base64).value();

  // The text file: the engine reads it inside the user's message.
  auto attached = chat::attach_files(*backend_, chat, {folder / "notes.md"});
  ASSERT_TRUE(attached) << attached.error().code;
  EXPECT_EQ(attached->as_array().at(0).at("mime"), "text/markdown");
  // The send names no file. Attaching has tied the file to the chat, and the next message takes it
  // along.
  const json::Value read_file = send_and_wait(chat, "Read this");
  EXPECT_EQ(read_file.at("status"), "completed");
  const auto asked = engine_records("request", "/v1/chat/completions");
  ASSERT_FALSE(asked.empty());
  const std::string body(asked.back().at("body").as_string());
  // Both the name and the content must arrive, so the model can tell which file the text came
  // from.
  EXPECT_NE(body.find("notes.md"), std::string::npos) << body;
  EXPECT_NE(body.find("# notes from the file"), std::string::npos) << body;

  // The image: the server counts it with the engine, which takes the request whole.
  attached = chat::attach_files(*backend_, chat, {folder / "dot.png"});
  ASSERT_TRUE(attached) << attached.error().code;
  EXPECT_EQ(send_and_wait(chat, "And this?").at("status"), "completed");
  // The counting request is searched here, not the answer's. It must hold the image's base64
  // unchanged, which shows that the count is made over the picture itself.
  const auto counted = engine_records("request", "/v1/chat/completions/input_tokens");
  ASSERT_FALSE(counted.empty());
  EXPECT_NE(std::string(counted.back().at("body").as_string()).find("data:image/png;base64," + one_pixel_png_base64),
            std::string::npos);
  fs::remove_all(folder);
}

// A text file of 3 MB for a model of 8,192 tokens: the server counts it, and the turn ends on the
// context, the refusal the chat words with the file and the model's context.
TEST_F(RealServerTest, AFileLargerThanTheModelsContextEndsTheTurnOnTheContext) {
  ASSERT_NO_FATAL_FAILURE(start_server(answering_scenario()));
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_to_server());
  const std::string chat = new_chat("m1");
  const fs::path folder = data_.string() + "-large";
  fs::create_directories(folder);
  // The heading is 12 characters long and replaces the first 12, so the file stays at exactly
  // 3,000,000 bytes.
  std::ofstream(folder / "notes.txt") << std::string(3'000'000, 'a').replace(0, 12, "# long notes");
  auto attached = chat::attach_files(*backend_, chat, {folder / "notes.txt"});
  // Attaching succeeds: the size is no obstacle there, and the refusal comes only when the turn is
  // counted.
  ASSERT_TRUE(attached) << attached.error().code;
  const json::Value answer = send_and_wait(chat, "Summarise it");
  EXPECT_EQ(answer.at("status"), "failed");
  EXPECT_EQ(answer.at("error"), "CONTEXT_EXCEEDED");
  // The turn failed before any answer was asked of the engine, so the oversized text caused no
  // generation.
  EXPECT_TRUE(engine_records("request", "/v1/chat/completions").empty());
  fs::remove_all(folder);
}

// A vision model of the public hub, installed with its projector through the chat's own Local AI
// actions: nothing vouches for how its images are counted but its engine, which counts them, so the
// chat takes an image for it, sends it, and the answer comes.
TEST_F(RealServerTest, AVisionModelInstalledFromTheCatalogTakesAnImageAndAnswers) {
  test_support::PublicSourceFakes fakes;
  fakes.put_release("b6500", {{"llama-b6500-bin-ubuntu-x64.zip", test_support::standin_release_archive(false)}});
  // Two files make up the model: the weights under the name with the quantisation, and the
  // projector that lets it take images.
  fakes.put_repository({"ggml-org/gemma-3-4b-it-GGUF",
                        {{"gemma-3-4b-it-Q4_K_M.gguf", test_support::gguf_model_file(8192, "{{ messages }}", std::string(60'000, 'g'))},
                         {"mmproj-model-f16.gguf", test_support::gguf_model_file(8192, "", std::string(20'000, 'p'))}},
                        8192});
  ASSERT_NO_FATAL_FAILURE(start_public_server(fakes));
  open_backend();
  auto tested = op(R"({"op":"test_connection","url":")" + url_ + R"(","key":""})");
  ASSERT_TRUE(tested) << tested.error().code;
  // Each management request below names the connection it is meant for, so the id is kept from the
  // test.
  const std::string connection(tested->at("connection").at("id").as_string());
  ASSERT_TRUE(op(R"({"op":"save_connection","ticket":")" + std::string(tested->at("ticket").as_string()) + "\"}"));
  // The args are pasted as a raw JSON object, and the reference is added only when there is one. A
  // failure is reported with the action's name and gives null, since a lambda that returns a value
  // cannot use ASSERT.
  const auto manage = [&](const std::string& action, const std::string& args, const std::string& reference = "") {
    auto done = op(R"({"op":"management","connection_id":")" + connection + R"(","use_admin":false,"action":")" + action +
                   R"(","args":)" + args + (reference.empty() ? "" : R"(,"reference":")" + reference + "\"") + "}");
    EXPECT_TRUE(done) << action << ": " << done.error().code;
    return done ? *done : json::Value(nullptr);
  };
  // The offer's id is the repository with its slash written as two hyphens, followed by the
  // quantisation: ggml-org/gemma-3-4b-it-GGUF and Q4_K_M give this string.
  const std::string offer = "ggml-org--gemma-3-4b-it-GGUF-Q4_K_M";
  manage("refresh_catalog", "{}");
  const json::Value plan = manage("preview", R"({"offer":")" + offer + "\"}");
  ASSERT_EQ(plan.at("can_install"), true) << json::write_compact(plan);
  // The install carries the token of the plan just previewed. The engine is added only when the
  // plan names one.
  json::Object install{{"offer", offer}, {"plan_token", plan.at("plan_token")}};
  if (plan.at("engine").is_object()) install["engine"] = plan.at("engine").at("id");
  const json::Value record = manage("install", json::write_compact(json::Value(install)));
  const std::string reference(record.at("reference").as_string());
  json::Value status;
  // Asks every 100 ms for up to 600 rounds, about a minute. A failed install ends the test at once
  // instead of using up the time.
  for (int i = 0; i < 600 && status != json::Value("completed"); ++i) {
    std::this_thread::sleep_for(100ms);
    status = manage("track", "{}", reference).at("operation").at("status");
    ASSERT_NE(status, json::Value("failed"));
  }
  ASSERT_EQ(status, json::Value("completed"));

  const json::Value discovered = op(R"({"op":"discover"})").value();
  // Points into the discovered document, which must therefore outlive the checks that use it.
  const json::Value* entry = nullptr;
  for (const auto& model : discovered.at("models").as_array())
    if (model.at("id") == json::Value(offer)) entry = &model;
  ASSERT_TRUE(entry) << json::write_compact(discovered);
  EXPECT_EQ(entry->at("attachments").at("images"), "supported");
  EXPECT_EQ(entry->at("attachments").at("requires_image_count_qualification"), false);

  const std::string chat = new_chat(offer);
  const fs::path folder = data_.string() + "-images";
  fs::create_directories(folder);
  std::ofstream(folder / "dot.png", std::ios::binary) << base64_decode_strict(one_pixel_png_base64).value();
  auto attached = chat::attach_files(*backend_, chat, {folder / "dot.png"});
  ASSERT_TRUE(attached) << attached.error().code;
  const json::Value answer = send_and_wait(chat, "What is in it?");
  EXPECT_EQ(answer.at("status"), "completed") << json::write_compact(answer);
  EXPECT_EQ(answer.at("text"), "Hello from the stand-in engine.");
  EXPECT_GE(answer.at("input_tokens").to_number<std::uint64_t>(), 1u);
  const auto rows = messages_of(chat);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("attachments").as_array().at(0).at("kind"), "image");
  fs::remove_all(folder);

  // The queue holds the turn's two jobs, newest first: its answer and its count, each as this
  // program's conversation.
  boost::asio::io_context io;
  const auto jobs = chat::testing::run_async(
      io, chat::execute_capped_request(*backend_->current_client(), "GET", "/api/v1/jobs", nullptr, false));
  ASSERT_TRUE(jobs) << jobs.error().code;
  const auto& listed = jobs->at("data").as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("kind"), "inference");
  EXPECT_EQ(listed[1].at("kind"), "count");
  // The metadata is compared as a whole, so a field too many fails as well as a wrong one.
  for (const auto& job : listed)
    EXPECT_EQ(json::write_compact(job.at("client_metadata")),
              R"({"application":"Tavrin AI Chat","application_verification":"declared","category":"conversation"})");
}

TEST_F(RealServerTest, AStopWhileTheServerCountsStoresAnInterruptedEmptyAnswer) {
  // The engine takes a minute to load, so the count waits for it.
  json::Object scenario = answering_scenario();
  scenario["loading_ms"] = 60'000;
  ASSERT_NO_FATAL_FAILURE(start_server(scenario));
  open_backend();
  ASSERT_NO_FATAL_FAILURE(connect_to_server());
  const std::string chat = new_chat("m1");
  // Sent without send_and_wait, which would block until the turn ends, while this turn has to be
  // stopped midway.
  auto sent = op(R"({"op":"send","chat_id":")" + chat + R"(","text":"Hi"})");
  ASSERT_TRUE(sent) << sent.error().code;
  // The count has reached the server once it starts the engine.
  for (int i = 0; i < 3000 && engine_records("start").empty(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives up after 3000 times 10 ms, or 30 seconds. This tells a server that never
  // got that far from a stop that went wrong.
  ASSERT_FALSE(engine_records("start").empty()) << "the server never started the engine";
  ASSERT_TRUE(op(R"({"op":"stop","chat_id":")" + chat + "\"}"));
  const json::Value terminal = wait_for_terminal(chat);
  EXPECT_EQ(terminal.at("status"), "interrupted");
  EXPECT_EQ(terminal.at("error"), "REQUEST_CANCELLED");
  EXPECT_EQ(terminal.at("text"), "");
  // The stop came before the count was finished, so there is no number to store. The waiting
  // event, which would carry it, was not sent either.
  EXPECT_TRUE(terminal.at("input_tokens").is_null());
  EXPECT_EQ(messages_of(chat)[1], terminal);
  EXPECT_EQ(events_of(chat).size(), 1u);  // the terminal one alone
}

class HttpsConnectionTest : public BackendHarness {
 protected:
  // The authority is made once and shared by the suite. If that fails the optional stays empty,
  // and the test checks it before using it.
  static void SetUpTestSuite() { ca_ = test_support::make_test_ca(tavrin::testing::temp_folder("chat-ops-tls"), {"localhost"}); }
  static inline std::optional<test_support::TestCa> ca_;
};

TEST_F(HttpsConnectionTest, TheTestAuthorityIsRejectedByTheBuiltInRootsAndTakenThroughTheSeam) {
  ASSERT_TRUE(ca_) << "openssl could not make the test authority";
  test_support::FakeHttpsService service(*ca_);
  // Only the model list is served. The capabilities document is absent, which is why it is
  // expected to be null below although the test succeeds.
  service.put("/v1/models", test_support::Resource{200, R"({"object":"list","data":[{"id":"m1"}]})"});
  const std::string url = "https://127.0.0.1:" + std::to_string(service.port());
  // The same request is used before and after the roots change, so trust is the only difference
  // between the refusal and the success.
  const std::string test = R"({"op":"test_connection","url":")" + url + "\"}";

  open_backend();
  EXPECT_EQ(op(test).error(), chat::new_chat_error("SERVER_TLS_REJECTED"));
  close_backend();

  std::ifstream pem(ca_->ca_file);
  std::stringstream text;
  text << pem.rdbuf();
  // Set while the backend is closed, so that the one opened next is built with the additional
  // root.
  transport_.extra_roots_for_tests = text.str();
  open_backend();
  auto tested = op(test);
  ASSERT_TRUE(tested) << tested.error().code;
  EXPECT_TRUE(tested->at("discovery").at("capabilities").is_null());
  auto saved = op(R"({"op":"save_connection","ticket":")" + std::string(tested->at("ticket").as_string()) + "\"}");
  ASSERT_TRUE(saved) << saved.error().code;
  EXPECT_EQ(saved->at("connection").at("url"), json::Value(url));
  // Without a capabilities document the model is still listed and can be sent to, but nothing is
  // claimed about what it supports.
  EXPECT_EQ(json::write_compact(saved->at("discovery").at("models")),
            R"([{"id":"m1","can_submit":true,"capabilities":{},"attachments":{}}])");
}

}  // namespace
