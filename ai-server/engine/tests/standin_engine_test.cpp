// The stand-in engine that the server's engine tests run against: started as
// the server starts an engine, spoken to over loopback with a plain client.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/standin_scenario.hpp"
#include "test-support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace json = tavrin::json;
namespace standin = tavrin::standin;
using tcp = asio::ip::tcp;
using tavrin::platform::JobChild;

// An upper bound for waits that end early when their condition comes true, so a large value costs
// time only when a test fails.
constexpr auto patience = std::chrono::seconds(30);

// The parts of a complete response that the tests compare. The status stays a plain number, so
// unusual codes need no special handling.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
};

// A blocking client over one connection, with a receive limit so that a
// stand-in that never answers fails the test instead of hanging it.
class Client {
 public:
  // A failed connection is kept as a flag and not thrown, because wait_listening() builds clients
  // over and over until one gets through.
  explicit Client(unsigned short port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
    timeval limit{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool connected() const { return connected_; }

  // Sends one HTTP/1.1 request and does not wait for the answer, so a test can do something else
  // meanwhile. An empty authorization leaves the header out altogether, which differs from sending
  // a wrong one.
  void send(http::verb method, const std::string& target, std::optional<std::string> authorization,
            const std::string& body = {}) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (authorization) request.set(http::field::authorization, *authorization);
    if (method == http::verb::post) request.set(http::field::content_type, "application/json");
    request.body() = body;
    // Sets the Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    // The error is dropped here; a test learns of a failed request from what it reads next.
    boost::system::error_code ec;
    http::write(socket_, request, ec);
  }

  // Reads one whole response. An empty result means that the transfer failed, while an error
  // status such as 503 is still an Answer. Bytes read past the response stay in buffer_ for the
  // next call.
  std::optional<Answer> receive() {
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::read(socket_, buffer_, response, ec);
    if (ec) return std::nullopt;
    return Answer{response.result_int(), response.body(), std::string(response[http::field::content_type])};
  }

  std::optional<Answer> exchange(http::verb method, const std::string& target, std::optional<std::string> authorization,
                                 const std::string& body = {}) {
    send(method, target, std::move(authorization), body);
    return receive();
  }

  // Reads a streamed body until `wanted` has arrived (or the body ends).
  std::string read_stream_until(std::string_view wanted) {
    boost::system::error_code ec;
    // The parser is a member, so reading can stop and go on in a later call, and the header is
    // read once. An empty `wanted` is found at once, so such a call returns as soon as the header
    // has arrived. The result is the whole body so far, not just the new part.
    if (!stream_parser_.is_header_done()) http::read_header(socket_, buffer_, stream_parser_, ec);
    while (!ec && !stream_parser_.is_done() && stream_parser_.get().body().find(wanted) == std::string::npos) {
      http::read_some(socket_, buffer_, stream_parser_, ec);
    }
    return stream_parser_.get().body();
  }
  // Goes on from wherever read_stream_until() stopped. It also returns when the connection breaks,
  // so stream_done() is needed to tell a finished body from one that was cut.
  std::string read_stream_to_end() {
    boost::system::error_code ec;
    if (!stream_parser_.is_header_done()) http::read_header(socket_, buffer_, stream_parser_, ec);
    while (!ec && !stream_parser_.is_done()) http::read_some(socket_, buffer_, stream_parser_, ec);
    return stream_parser_.get().body();
  }
  bool stream_done() const { return stream_parser_.is_done(); }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  // Whether an answer begins to arrive within `limit`.
  bool answers_within(std::chrono::milliseconds limit) {
    // Polls the socket itself and does not see bytes already waiting in buffer_, so earlier
    // answers must have been read completely. A hang-up by the other side would count as an answer
    // too.
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  // Declared before the socket, which is built from it and has to be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
  bool connected_ = false;
  beast::flat_buffer buffer_;
  // Holds the state of a single streamed response and is not reset, so a Client can read one
  // stream. receive() uses a response of its own and leaves this one alone.
  http::response_parser<http::string_body> stream_parser_;
};

// Reads a file of one JSON value a line, in the order written. A line that does not parse fails
// the test but is skipped, so the remaining records can still be looked at.
std::vector<json::Value> read_records(const fs::path& file) {
  std::vector<json::Value> records;
  const std::string text = tavrin::testing::read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    // On a last line without a newline `end` is npos; the length is then larger than what is left,
    // and substr stops at the end of the text.
    const std::size_t end = text.find('\n', start);
    auto value = json::parse_value(std::string_view(text).substr(start, end - start));
    EXPECT_TRUE(value.has_value()) << text.substr(start, end - start);
    if (value) records.push_back(std::move(*value));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return records;
}

// Reads until the other side has closed its end. The 30 seconds limit one silent wait and not the
// whole reading, so a slow but steady writer is read to its end.
std::string drain(const tavrin::platform::UniqueFd& fd) {
  std::string out;
  char chunk[65536];
  while (true) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// The stand-in installed as an engine's executable, with its scenario and a
// key file, as the server's tests install it.
class StandIn {
 public:
  // Lays out a folder of its own with the executable, the scenario beside it and the key file
  // above. An empty scenario writes no file at all, so the engine runs on its defaults, which is
  // not the same as a file with empty content.
  explicit StandIn(const std::string& scenario = {}) {
    root_ = tavrin::testing::temp_folder("standin");
    executable_ = root_ / "engines" / "standin" / "runtime" / "llama-server";
    fs::create_directories(executable_.parent_path());
    fs::copy_file(TAVRIN_STANDIN_ENGINE, executable_);
    if (!scenario.empty()) tavrin::testing::write_file(folder() / standin::scenario_file_name, scenario);
    tavrin::testing::write_file(key_file(), key);
    // Chosen before the engine starts, because the engine learns its port from the command line.
    port_ = tavrin::testing::free_port();
  }
  // The child is let go before the folder is removed, since its executable, key file and records
  // lie in there.
  ~StandIn() {
    child_ = JobChild{};
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string key = "standin-test-key";
  fs::path folder() const { return executable_.parent_path(); }
  fs::path key_file() const { return root_ / "engine.key"; }
  unsigned short port() const { return port_; }
  std::string bearer() const { return "Bearer " + key; }

  // The command line the server passes, then `extra`.
  std::vector<std::string> engine_arguments(const std::string& gpu_layers,
                                            const std::vector<std::string>& extra = {}) const {
    // Two tests depend on this order: the monitoring test cuts the last two entries to lose
    // --metrics and --slots, and the refused starts erase an option together with the value right
    // after it. No model file is created; the path is just passed on.
    std::vector<std::string> args{
        "--model", (root_ / "model.gguf").string(), "--alias", "standin-model", "--host", "127.0.0.1",
        "--port", std::to_string(port_), "--api-key-file", key_file().string(), "--parallel", "1",
        "--ctx-size", "4096", "--n-gpu-layers", gpu_layers, "--batch-size", "512",
        "--jinja", "--no-webui", "--no-context-shift", "--log-colors", "off", "--log-verbosity", "4",
        "--metrics", "--slots"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Replaces the previous child, if there was one. The environment is this one PATH entry and
  // nothing of the test's own, which the first test checks in the start record. If the launch
  // fails, the expectation fails and the old child is returned.
  JobChild& start(const std::vector<std::string>& arguments) {
    auto child = tavrin::platform::launch_process({.program = executable_,
                                                   .arguments = arguments,
                                                   .working_directory = folder(),
                                                   .environment = {"PATH=/usr/bin:/bin"},
                                                   .capture_stdout = true,
                                                   .capture_stderr = true});
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::move(*child);
    return child_;
  }

  // Runs to its end: exit code (-1 for a signal or no end), output, errors.
  std::tuple<int, std::string, std::string> run(const std::vector<std::string>& arguments) {
    JobChild& child = start(arguments);
    const std::string out = drain(child.stdout_pipe());
    const std::string err = drain(child.stderr_pipe());
    // Both pipes have been read to their end by now, so what remains is to collect the exit
    // status.
    const auto status = child.wait_for(std::chrono::milliseconds(patience));
    // Three outcomes become -1: the wait failed, the process had not ended in time, or a signal
    // ended it. A test that cares about the signal has to use start() and wait_for() itself.
    const int code = status && *status && (*status)->signal == 0 ? (*status)->code : -1;
    return {code, out, err};
  }

  // Waits until its port takes connections.
  bool wait_listening() const {
    // Tries a new connection every 20 ms. These probes send no request, so they do not disturb the
    // tests that count request records. A true result says that something listens on the port,
    // which in the port thief's test is another process.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Client(port_).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<json::Value> records(std::string_view name = standin::record_file_name) const {
    return read_records(folder() / name);
  }

 private:
  fs::path root_;
  fs::path executable_;
  unsigned short port_ = 0;
  JobChild child_;
};

const json::Object& object(const json::Value& v) { return v.as_object(); }

// Keeps the requests in their order and leaves out other records, such as the start and the
// deltas.
std::vector<json::Value> request_records(const std::vector<json::Value>& records) {
  std::vector<json::Value> out;
  for (const auto& r : records) {
    if (object(r).at("record") == "request") out.push_back(r);
  }
  return out;
}

// The data of each event of a server-sent event stream.
std::vector<std::string> event_data(std::string_view stream) {
  // Cuts the stream at its blank lines. An event with another first field is skipped, and a tail
  // without its blank line is dropped, so a cut event does not show up as data. It expects one
  // data line an event; further lines would stay in the string.
  std::vector<std::string> data;
  while (true) {
    const auto end = stream.find("\n\n");
    if (end == std::string_view::npos) break;
    const auto event = stream.substr(0, end);
    if (event.starts_with("data: ")) data.emplace_back(event.substr(6));
    stream.remove_prefix(end + 2);
  }
  return data;
}

// Asking for the usage adds one more chunk after the finish, which the tests below count on.
const std::string chat_body =
    R"({"model":"standin-model","messages":[{"role":"user","content":"Say hello"}],"stream":true,)"
    R"("stream_options":{"include_usage":true}})";

// Sends five wrong authorizations to three paths, then three requests with the right key, and
// checks the answers as well as what the engine recorded of them.
TEST(StandinEngine, EveryPathWantsTheKeyOfTheKeyFileAndEachRequestIsRecorded) {
  StandIn engine;
  engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client client(engine.port());
  // No header at all, a wrong key, the right key with one more character, the right key under
  // another scheme, and the key without a scheme. The third catches a comparison that stops at the
  // key's length.
  const std::vector<std::optional<std::string>> refused{std::nullopt, "Bearer wrong", engine.bearer() + "x",
                                                        "Basic " + engine.key, engine.key};
  for (const auto& authorization : refused) {
    // The unknown path is refused with 401 here and answered with 404 further down, so the key is
    // checked before the path is looked up.
    for (const std::string target : {"/health", "/slots", "/nowhere"}) {
      const auto answer = client.exchange(http::verb::get, target, authorization);
      ASSERT_TRUE(answer) << target;
      EXPECT_EQ(answer->status, 401u) << target << " " << authorization.value_or("(none)");
      EXPECT_TRUE(json::parse_value(answer->body)) << answer->body;
    }
  }
  const auto health = client.exchange(http::verb::get, "/health", engine.bearer());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  const auto unknown = client.exchange(http::verb::get, "/nowhere", engine.bearer());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);
  // The content is 12 bytes long and gives three tokens, in keeping with one token for four bytes.
  const auto tokens = client.exchange(http::verb::post, "/tokenize", engine.bearer(),
                                      R"({"content":"twelve bytes","add_special":true,"parse_special":true})");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->body, R"({"tokens":[1,2,3]})");

  const auto records = engine.records();
  ASSERT_FALSE(records.empty());
  const auto& start = object(records.front());
  EXPECT_EQ(start.at("record"), "start");
  json::Array argv{engine.folder().string() + "/llama-server"};
  for (const auto& a : engine.engine_arguments("0")) argv.emplace_back(a);
  EXPECT_EQ(start.at("argv"), argv);
  EXPECT_EQ(start.at("environment"), (json::Array{"PATH=/usr/bin:/bin"}));
  EXPECT_EQ(start.at("cwd"), json::Value(engine.folder().string()));

  const auto requests = request_records(records);
  // Five authorizations on three paths are 15 requests, and the three with the right key make 18.
  ASSERT_EQ(requests.size(), refused.size() * 3 + 3);
  EXPECT_EQ(object(requests[0]).at("authorization_present"), false);
  // Three requests were sent for each authorization, so index 3 is the first with "Bearer wrong":
  // a header is present but not valid.
  EXPECT_EQ(object(requests[3]).at("authorization_present"), true);
  EXPECT_EQ(object(requests[3]).at("authorization_valid"), false);
  const auto& last = object(requests.back());
  EXPECT_EQ(last.at("method"), "POST");
  EXPECT_EQ(last.at("path"), "/tokenize");
  EXPECT_EQ(last.at("authorization_valid"), true);
  EXPECT_EQ(last.at("body"), json::Value(R"({"content":"twelve bytes","add_special":true,"parse_special":true})"));
  // The whole record file is searched, the start record included: the command line names the key
  // file and the requests note two flags, so the key itself must not appear.
  EXPECT_EQ(tavrin::testing::read_file(engine.folder() / standin::record_file_name).find(engine.key),
            std::string::npos);
}

// The port opens while the engine is still loading. The first question is expected to fall within
// those four seconds and get 503; the loop then asks on the same connection until the status
// changes.
TEST(StandinEngine, HealthAnswers503WhileLoadingAnd200Once) {
  StandIn engine(R"({"loading_ms": 4000})");
  engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client client(engine.port());
  const auto first = client.exchange(http::verb::get, "/health", engine.bearer());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503u);
  EXPECT_TRUE(json::parse_value(first->body)) << first->body;
  std::optional<Answer> health;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    health = client.exchange(http::verb::get, "/health", engine.bearer());
  } while (health && health->status == 503 && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
}

TEST(StandinEngine, StreamedAnswerEndsWithDoneAndSlotsMoveWhileItRuns) {
  // A second between the deltas leaves time to ask for the slots while the answer is running.
  StandIn engine(R"({"answer": "one two three four", "chunks": 4, "chunk_interval_ms": 1000, "prompt_tokens": 7})");
  engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client streaming(engine.port());
  // A connection of its own, since the other one is busy with the stream.
  Client sampler(engine.port());
  streaming.send(http::verb::post, "/v1/chat/completions", engine.bearer(), chat_body);
  // Waits for the first delta, so at least one token is decoded when the slots are asked; the last
  // delta is still about three seconds away.
  streaming.read_stream_until(R"("content":"one ")");
  const auto during = sampler.exchange(http::verb::get, "/slots", engine.bearer());
  const std::string stream = streaming.read_stream_to_end();
  const auto after = sampler.exchange(http::verb::get, "/slots", engine.bearer());
  ASSERT_TRUE(during && after);

  const auto slot_during = json::parse_value(during->body)->as_array().at(0).as_object();
  EXPECT_EQ(slot_during.at("is_processing"), true);
  EXPECT_EQ(slot_during.at("id_task"), 1);
  EXPECT_EQ(slot_during.at("n_prompt_tokens_processed"), 7);
  const auto& next_during = slot_during.at("next_token").as_array().at(0).as_object();
  EXPECT_EQ(next_during.at("has_next_token"), true);
  EXPECT_GE(next_during.at("n_decoded").to_number<std::int64_t>(), 1);
  EXPECT_LT(next_during.at("n_decoded").to_number<std::int64_t>(), 4);
  const auto slot_after = json::parse_value(after->body)->as_array().at(0).as_object();
  EXPECT_EQ(slot_after.at("is_processing"), false);
  // The slot is no longer processing but keeps the count of its last answer, so the figure is 4
  // and not 0.
  EXPECT_EQ(slot_after.at("next_token").as_array().at(0).as_object().at("n_decoded"), 4);

  EXPECT_TRUE(streaming.stream_done());
  const auto data = event_data(stream);
  ASSERT_EQ(data.size(), 8u) << stream;  // role, four deltas, finish, usage, [DONE]
  EXPECT_EQ(data.back(), "[DONE]");
  std::string text;
  // The bound leaves out the last entry, [DONE], which is not JSON.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    const auto chunk = json::parse_value(data[i]);
    ASSERT_TRUE(chunk) << data[i];
    const auto& o = chunk->as_object();
    EXPECT_EQ(o.at("object"), "chat.completion.chunk");
    EXPECT_EQ(o.at("model"), "standin-model");
    const auto& choices = o.at("choices").as_array();
    // Entry 0 is the role, 1 to 4 the deltas, 5 the finish and 6 the usage, whose choices are
    // empty; without the continue, choices.at(0) would throw. The total is 7 + 4 = 11.
    if (i == 6) {
      EXPECT_TRUE(choices.empty());
      EXPECT_EQ(o.at("usage"), (json::Object{{"prompt_tokens", 7}, {"completion_tokens", 4}, {"total_tokens", 11}}));
      continue;
    }
    const auto& delta = choices.at(0).as_object().at("delta").as_object();
    if (i == 0) {
      EXPECT_EQ(delta.at("role"), "assistant");
    }
    // Chunks without text may lack the content or hold null there, so the type is checked before
    // it is appended.
    if (const auto* content = delta.if_contains("content"); content != nullptr && content->is_string()) {
      text += content->get_string();
    }
    EXPECT_EQ(choices.at(0).as_object().at("finish_reason"), i == 5 ? json::Value("stop") : json::Value(nullptr));
  }
  EXPECT_EQ(text, "one two three four");
}

// A reader timing the deltas' way finds each one recorded as written, in order; only when asked.
TEST(StandinEngine, DeltasAreRecordedWithTheirWriteTimesWhenAsked) {
  for (const bool asked : {false, true}) {
    StandIn engine(std::string(R"({"answer": "one two three", "chunks": 3, "chunk_interval_ms": 20, "record_deltas": )") +
                   (asked ? "true}" : "false}"));
    engine.start(engine.engine_arguments("0"));
    ASSERT_TRUE(engine.wait_listening());
    Client streaming(engine.port());
    // Taken before the request is sent and compared with the engine's own times. That works across
    // the two processes because the steady clock counts from the same start for the whole machine.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    streaming.send(http::verb::post, "/v1/chat/completions", engine.bearer(), chat_body);
    // The stream is read to its end first, so the deltas have been written by the time the records
    // are read.
    streaming.read_stream_to_end();
    std::vector<std::string> texts;
    std::int64_t last = std::chrono::duration_cast<std::chrono::nanoseconds>(before).count();
    for (const auto& record : engine.records()) {
      if (record.at("record") != json::Value("delta")) continue;
      texts.emplace_back(record.at("text").as_string());
      const auto at = record.at("steady_ns").to_number<std::int64_t>();
      EXPECT_GE(at, last);
      last = at;
    }
    // The text is cut after each blank, so the pieces put together give the answer back unchanged.
    // When not asked for, no delta record may exist.
    EXPECT_EQ(texts, asked ? (std::vector<std::string>{"one ", "two ", "three"}) : std::vector<std::string>{});
  }
}

// Sends the same messages to the template, the token count and the chat, so their figures have to
// agree with each other.
TEST(StandinEngine, PlainAnswerAndMeasuringPaths) {
  StandIn engine(R"({"vision": true, "answer": "Plain."})");
  engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client client(engine.port());
  // One content is a plain string and the other a list of typed parts; the prompt below shows both
  // flattened to the same form. add_generation_prompt adds the closing assistant header.
  const std::string messages =
      R"({"messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":[{"type":"text","text":"Hi"}]}],"add_generation_prompt":true})";
  const auto prompt = client.exchange(http::verb::post, "/apply-template", engine.bearer(), messages);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->body, R"({"prompt":"<|system|>\nBe brief.\n<|user|>\nHi\n<|assistant|>\n"})");
  // 47 bytes at four bytes a token are 11.75, rounded up to 12.
  const auto count = client.exchange(http::verb::post, "/v1/chat/completions/input_tokens", engine.bearer(), messages);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, R"({"input_tokens":12,"object":"response.input_tokens"})");  // 47 bytes of prompt
  // The vision flag comes from the scenario, and n_ctx repeats the --ctx-size of 4096 on the
  // command line.
  const auto props = client.exchange(http::verb::get, "/props", engine.bearer());
  ASSERT_TRUE(props);
  EXPECT_EQ(
      props->body,
      R"({"modalities":{"vision":true},"media_marker":"<__media__>","default_generation_settings":{"n_ctx":4096}})");
  // The messages carry no stream field, so the answer comes as one completion object instead of
  // events.
  const auto plain = client.exchange(http::verb::post, "/v1/chat/completions", engine.bearer(), messages);
  ASSERT_TRUE(plain);
  const auto completion = json::parse_value(plain->body);
  ASSERT_TRUE(completion) << plain->body;
  const auto& o = completion->as_object();
  EXPECT_EQ(o.at("object"), "chat.completion");
  EXPECT_EQ(o.at("model"), "standin-model");
  EXPECT_EQ(o.at("choices"), (json::Array{json::Object{{"index", 0},
                                                       {"message", {{"role", "assistant"}, {"content", "Plain."}}},
                                                       {"finish_reason", "stop"}}}));
  // The prompt's 12 tokens match the count answered above for the same messages, and 12 + 3 = 15.
  EXPECT_EQ(o.at("usage"), (json::Object{{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}));
}

// A scenario can replace the status, the body or both for a path. Where just the body is given,
// the status stays 200, as /tokenize shows.
TEST(StandinEngine, ScenarioOverridesStatusBodyAndStreamBytes) {
  StandIn engine(R"({"status": {"/props": 500, "/v1/chat/completions/input_tokens": 404},
                     "body": {"/tokenize": {"base64": "/w=="},
                              "/apply-template": [{"text": "ab", "repeat": 3}, "c"]}})");
  engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client client(engine.port());
  const auto props = client.exchange(http::verb::get, "/props", engine.bearer());
  ASSERT_TRUE(props);
  EXPECT_EQ(props->status, 500u);
  const auto count = client.exchange(http::verb::post, "/v1/chat/completions/input_tokens", engine.bearer(), "{}");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->status, 404u);
  const auto tokens = client.exchange(http::verb::post, "/tokenize", engine.bearer(), "{}");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->status, 200u);
  // A single byte that is not valid UTF-8: the base64 form lets a scenario send what a JSON string
  // cannot hold.
  EXPECT_EQ(tokens->body, "\xff");
  const auto prompt = client.exchange(http::verb::post, "/apply-template", engine.bearer(), "{}");
  ASSERT_TRUE(prompt);
  // "ab" three times and then "c": the pieces of a list are joined with nothing between them.
  EXPECT_EQ(prompt->body, "abababc");
  // /props is set to answer 500, yet without a key it gives 401, so the key check comes before the
  // scenario's overrides.
  const auto key_first = client.exchange(http::verb::get, "/props", std::nullopt);
  ASSERT_TRUE(key_first);
  EXPECT_EQ(key_first->status, 401u);
}

// The event is split inside a word, with an empty piece in between, and the last piece is not
// text. The empty piece must not be taken for the end of the stream.
TEST(StandinEngine, StreamPiecesArriveAsWrittenAndCanBeCut) {
  for (const bool cut : {false, true}) {
    StandIn engine(std::string(R"({"stream_pieces": ["data: {\"cho", "", "ices\":[]}\r\n\r\n", {"base64": "3q0="}],)") +
                   R"("piece_interval_ms": 50, "stream_cut": )" + (cut ? "true}" : "false}"));
    engine.start(engine.engine_arguments("0"));
    ASSERT_TRUE(engine.wait_listening());
    Client streaming(engine.port());
    streaming.send(http::verb::post, "/v1/chat/completions", engine.bearer(), chat_body);
    EXPECT_EQ(streaming.read_stream_to_end(), "data: {\"choices\":[]}\r\n\r\n\xde\xad");
    // The body is the same in both rounds. What differs is whether the response was properly
    // finished, which the bytes alone would not show.
    EXPECT_EQ(streaming.stream_done(), !cut);
  }
}

TEST(StandinEngine, PromptPhaseShowsInSlotsAndDeltasKeepWholeCharacters) {
  // The answer has 8 characters in 12 bytes, as five of its letters take two bytes each. Cutting
  // it into five deltas by bytes could split a letter, which the UTF-8 check on each event would
  // catch.
  StandIn engine(R"({"answer": "żółw ćma", "chunks": 5, "prompt_ms": 3000, "prompt_tokens": 100})");
  engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client streaming(engine.port());
  Client sampler(engine.port());
  streaming.send(http::verb::post, "/v1/chat/completions", engine.bearer(), chat_body);
  // An empty text to wait for returns as soon as the header is in. The header thus comes before
  // the first token, and the slots can be asked during the three seconds of the prompt.
  streaming.read_stream_until("");
  const auto during = sampler.exchange(http::verb::get, "/slots", engine.bearer());
  const std::string stream = streaming.read_stream_to_end();
  ASSERT_TRUE(during);
  const auto slot = json::parse_value(during->body)->as_array().at(0).as_object();
  EXPECT_EQ(slot.at("is_processing"), true);
  EXPECT_EQ(slot.at("next_token").as_array().at(0).as_object().at("n_decoded"), 0);
  // Part of the 100 prompt tokens is done and part is not, so the figure has to grow during the
  // phase and not jump at its end.
  const auto processed = slot.at("n_prompt_tokens_processed").to_number<std::int64_t>();
  EXPECT_GE(processed, 1);
  EXPECT_LT(processed, 100);

  std::string text;
  std::size_t deltas = 0;
  for (const auto& data : event_data(stream)) {
    EXPECT_TRUE(json::is_valid_utf8(data)) << data;
    if (data == "[DONE]") continue;
    const auto chunk = json::parse_value(data);
    ASSERT_TRUE(chunk) << data;
    const auto& choices = chunk->as_object().at("choices").as_array();
    if (choices.empty()) continue;  // the usage
    const auto& delta = choices.at(0).as_object().at("delta").as_object();
    if (const auto* content = delta.if_contains("content"); content != nullptr && content->is_string()) {
      // Counts chunks with a text content; a role or finish chunk with an empty string there would
      // make it more than five.
      ++deltas;
      text += content->get_string();
    }
  }
  EXPECT_EQ(deltas, 5u);
  EXPECT_EQ(text, "żółw ćma");
}

// The figures of /metrics that the server reads.
struct Load {
  // -1 stands for a figure that was not found, so a missing line or answer is not mistaken for an
  // idle engine at 0.
  double decodes = -1;
  double processing = -1;
};

Load load_of(const std::optional<Answer>& answer) {
  Load load;
  if (!answer) return load;
  std::istringstream lines(answer->body);
  for (std::string line; std::getline(lines, line);) {
    // The prefix includes the blank before the value, 24 characters here and 29 below. It keeps
    // out longer names that begin the same way, and comment lines begin with another character.
    if (line.starts_with("llamacpp:n_decode_total ")) load.decodes = std::stod(line.substr(24));
    if (line.starts_with("llamacpp:requests_processing ")) load.processing = std::stod(line.substr(29));
  }
  return load;
}

// As llama-server: /metrics and /slots only with their switches, answered
// from the computing loop between two decodes, so that a decode that never
// ends leaves them unanswered while /health still answers.
TEST(StandinEngine, MonitoringRoutesNeedTheirSwitchesAndWaitForTheDecode) {
  {
    StandIn engine;
    std::vector<std::string> arguments = engine.engine_arguments("0");
    // --metrics and --slots are the last two entries when no extra arguments are given.
    arguments.resize(arguments.size() - 2);  // no --metrics, no --slots
    engine.start(arguments);
    ASSERT_TRUE(engine.wait_listening());
    Client client(engine.port());
    for (const std::string target : {"/metrics", "/slots"}) {
      const auto answer = client.exchange(http::verb::get, target, engine.bearer());
      ASSERT_TRUE(answer) << target;
      EXPECT_EQ(answer->status, 501u) << target;
      EXPECT_NE(answer->body.find("not_supported_error"), std::string::npos) << answer->body;
    }
  }
  // The scenario fixes the decodes to count: two for the prompt, one for the first token, and
  // after the second delta a decode that does not end.
  StandIn engine(R"({"chunks": 4, "chunk_interval_ms": 300, "stall_after_deltas": 2, "prompt_batches": 2})");
  engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client streaming(engine.port());
  Client sampler(engine.port());
  // The decode figure is a running total, so a value from before the request is needed to compare
  // with.
  const Load idle = load_of(sampler.exchange(http::verb::get, "/metrics", engine.bearer()));
  EXPECT_EQ(idle.processing, 0);
  streaming.send(http::verb::post, "/v1/chat/completions", engine.bearer(), chat_body);
  streaming.read_stream_until(R"("content":"Hello f")");
  const auto busy = sampler.exchange(http::verb::get, "/metrics", engine.bearer());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->content_type, "text/plain; version=0.0.4");
  EXPECT_EQ(load_of(busy).processing, 1);
  EXPECT_GE(load_of(busy).decodes, idle.decodes + 3) << "two prompt batches and a token at least";
  // The second delta marks the moment from which the monitoring routes must stay unanswered.
  streaming.read_stream_until(R"("content":"rom the ")");  // the second delta: the next decode never ends
  Client health(engine.port());
  const auto healthy = health.exchange(http::verb::get, "/health", engine.bearer());
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200u);
  sampler.send(http::verb::get, "/metrics", engine.bearer());
  // The deltas are 300 ms apart, so a decode that is merely slow would have let the answer through
  // within this second.
  EXPECT_FALSE(sampler.answers_within(std::chrono::milliseconds(1000))) << "answered inside the decode";
}

// As llama-server: the answer of a request whose client closed the connection
// ends at its next decode when it is streamed; an unstreamed one's task sees
// its client gone only when its wait for a result runs a whole second, a
// wait that each answer to /metrics or /slots starts again, so that asking
// them every few milliseconds keeps the engine computing it to its end.
TEST(StandinEngine, AClosedConnectionEndsItsAnswerAsTheEngineNoticesIt) {
  // The table pairs how the answer is sent with whether the metrics are asked without a pause.
  // Only the unstreamed and polled case is to run to its end after the client has gone.
  const struct {
    bool streamed;
    bool polled;
    bool ran_to_the_end;
  } cases[] = {{true, true, false}, {false, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "streamed " << c.streamed << ", polled " << c.polled);
    // Two seconds of answer.
    StandIn engine(R"({"chunks": 40, "chunk_interval_ms": 50})");
    engine.start(engine.engine_arguments("0"));
    ASSERT_TRUE(engine.wait_listening());
    Client sampler(engine.port());
    const Load before = load_of(sampler.exchange(http::verb::get, "/metrics", engine.bearer()));
    {
      Client asking(engine.port());
      asking.send(http::verb::post, "/v1/chat/completions", engine.bearer(),
                  c.streamed ? chat_body : R"({"messages":[{"role":"user","content":"hi"}]})");
      // The connection must close while the answer is being computed. A stream shows that by its
      // first chunk; an unstreamed answer shows nothing until it is complete, so a short sleep has
      // to do.
      if (c.streamed) asking.read_stream_until(R"("content":)");
      if (!c.streamed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      asking.close();
    }
    Load load;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
      // The pause is longer than the whole second the task needs to see its client gone; asking
      // more often would start that wait again and turn this into the polled case.
      if (!c.polled) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      // A missing answer gives -1, which is not 0, so the loop goes on until the deadline and the
      // expectation below fails.
      load = load_of(sampler.exchange(http::verb::get, "/metrics", engine.bearer()));
    } while (load.processing != 0 && std::chrono::steady_clock::now() < deadline);
    // A full answer takes 10 + 40 = 50 decodes. Unpolled, the client leaves after 200 ms and is
    // missed about a second later, which at 50 ms a token is some 24 tokens and so stays below the
    // limit of 30.
    EXPECT_EQ(load.processing, 0);
    // The prompt's ten batches, then a decode a token.
    if (c.ran_to_the_end)
      EXPECT_GE(load.decodes, before.decodes + 10 + 40);
    else
      EXPECT_LT(load.decodes, before.decodes + 10 + 30) << "the answer ran on";
  }
}

// Runs the engine with various device options and looks for the load lines on its error output, as
// well as for lines that must not be there.
TEST(StandinEngine, LoadLinesFollowTheCommandLine) {
  // Exit status 0 at the start makes the engine print its lines and end, so run() can read its
  // output to the end. The second log line is given in base64 because it holds escape characters.
  const std::string bus_scenario =
      R"({"exit_at_start_status": 0, "devices": [{"name": "CUDA0", "description": "First", "bus_id": "0000:01:00.0",
          "total_mib": 24564, "free_mib": 22994}, {"name": "Vulkan1", "description": "Second", "bus_id": "0000:02:00.0",
          "total_mib": 8192, "free_mib": 8000}], "log_lines": ["tail line", {"base64": "G1szMW1yZWQbWzBt"}]})";
  struct Case {
    std::vector<std::string> extra;
    std::string gpu_layers;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // 999 layers are reported as 33/33, the most there are, and 12 as 12/33. With --device the other
  // device must not be mentioned; without it both are, and with "none" the buffers are on the CPU.
  const std::vector<Case> cases{
      {{"--device", "CUDA0", "--split-mode", "none"},
       "999",
       {"llama_model_load_from_file_impl: using device CUDA0 (First) (0000:01:00.0) - 22994 MiB free\n",
        "load_tensors: offloaded 33/33 layers to GPU\n", "load_tensors: CUDA0 model buffer size = 4403.49 MiB\n",
        "llama_kv_cache: CUDA0 KV buffer size = 512.00 MiB\n", "tail line\n", "\x1b[31mred\x1b[0m\n"},
       {"Vulkan1"}},
      {{"--device", "Vulkan1", "--split-mode", "none", "--mmproj", "/p.gguf"},
       "12",
       {"using device Vulkan1 (Second) (0000:02:00.0) - 8000 MiB free\n", "offloaded 12/33 layers to GPU\n",
        "clip_model_loader: Vulkan1 model buffer size = 800.00 MiB\n"},
       {"CUDA0"}},
      {{"--device", "none"},
       "auto",
       {"load_tensors: CPU_Mapped model buffer size", "llama_kv_cache: CPU KV buffer size"},
       {"CUDA0", "Vulkan1", "offloaded"}},
      {{"--mmproj", "/p.gguf", "--no-mmproj-offload"},
       "0",
       {"clip_model_loader: CPU model buffer size = 800.00 MiB\n"},
       {"using device", "offloaded"}},
      {{}, "auto", {"using device CUDA0", "using device Vulkan1", "load_tensors: Vulkan1 model buffer size"}, {}},
  };
  for (const auto& c : cases) {
    StandIn engine(bus_scenario);
    const auto [code, out, err] = engine.run(engine.engine_arguments(c.gpu_layers, c.extra));
    EXPECT_EQ(code, 0) << err;
    for (const auto& text : c.present) EXPECT_NE(err.find(text), std::string::npos) << text << " in\n" << err;
    for (const auto& text : c.absent) EXPECT_EQ(err.find(text), std::string::npos) << text << " in\n" << err;
  }
}

// The limit is 20 layers: 21 fails, and "auto" counts as above it, while 20 still loads. With the
// device "none" no graphics memory is involved, so even 999 passes. The wording of the error
// follows the kind of device.
TEST(StandinEngine, OutOfMemoryAboveTheLayerLimit) {
  struct Case {
    std::string device;
    std::string gpu_layers;
    int code;
    std::string line;
  };
  const std::vector<Case> cases{{"CUDA0", "21", 1, "CUDA error: out of memory\n"},
                                {"CUDA0", "auto", 1, "CUDA error: out of memory\n"},
                                {"Vulkan0", "999", 1, "ggml_vulkan: Device memory allocation of size"},
                                {"CUDA0", "20", 0, "load_tensors: offloaded 20/33 layers to GPU\n"},
                                {"none", "999", 0, "CPU KV buffer size"}};
  for (const auto& c : cases) {
    StandIn engine(R"({"exit_at_start_status": 0, "oom_above_layers": 20,
                       "devices": [{"name": "CUDA0"}, {"name": "Vulkan0"}]})");
    const auto [code, out, err] = engine.run(engine.engine_arguments(c.gpu_layers, {"--device", c.device}));
    EXPECT_EQ(code, c.code) << c.device << " " << c.gpu_layers << "\n" << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

// Tells three kinds of refusal apart by exit status: a command line that is not accepted, a device
// that is not there, and a scenario file that cannot be used.
TEST(StandinEngine, RefusedStarts) {
  struct Case {
    std::string scenario;
    std::vector<std::string> arguments;
    int code;
  };
  // This one is not started; it lends its paths and its port to the argument lists, which are
  // built before the engine of each case exists.
  StandIn probe;
  auto with = [&](std::vector<std::string> extra) { return probe.engine_arguments("0", extra); };
  // Erases the option and the entry after it, so it fits options that are present and take a
  // value.
  auto without = [&](const std::string& option) {
    auto args = probe.engine_arguments("0");
    const auto at = std::ranges::find(args, option);
    args.erase(at, at + 2);
    return args;
  };
  // The command lines are refused for an option not accepted, one without its value, a second
  // --port or a missing required one. The scenarios fail by a wrong type, an unknown name, bad
  // base64 or broken JSON, so a misspelt scenario stops a test instead of being ignored.
  const std::vector<Case> cases{
      {"", with({"--api-key", "secret"}), standin::usage_exit_status},
      {"", with({"--verbose"}), standin::usage_exit_status},
      {"", with({"--threads"}), standin::usage_exit_status},
      {"", with({"--port", "1"}), standin::usage_exit_status},
      {"", without("--port"), standin::usage_exit_status},
      {"", without("--api-key-file"), standin::usage_exit_status},
      {"", with({"--device", "CUDA7"}), 1},
      {R"({"exit_at_start_status": 42})", with({}), 42},
      {R"({"loading_ms": "soon"})", with({}), standin::scenario_exit_status},
      {R"({"loadingms": 5})", with({}), standin::scenario_exit_status},
      {R"({"log_lines": [{"base64": "!"}]})", with({}), standin::scenario_exit_status},
      {"{", with({}), standin::scenario_exit_status},
  };
  for (const auto& c : cases) {
    StandIn engine(c.scenario);
    auto arguments = c.arguments;
    for (auto& a : arguments) {  // the probe's folder names, moved to this one
      if (a == probe.key_file().string()) a = engine.key_file().string();
    }
    const auto [code, out, err] = engine.run(arguments);
    EXPECT_EQ(code, c.code) << c.scenario << "\n" << err;
  }
}

// The listing goes to the standard output and the engine ends without needing a port or a key.
TEST(StandinEngine, DeviceListing) {
  struct Case {
    std::string scenario;
    int code;
    std::string out;
    std::string err;
  };
  // A device given by name alone takes the default description and sizes. The raw listings are
  // passed on byte for byte, carriage return included, and the last one is 2 MiB, more than a pipe
  // holds by default, so it arrives whole only if it is read while it is written.
  const std::vector<Case> cases{
      {"", 0, "Available devices:\n  CUDA0: Stand-in GPU (24564 MiB, 22994 MiB free)\n", ""},
      {R"({"devices": [{"name": "Vulkan0", "description": "V", "total_mib": 8, "free_mib": 4}, {"name": "CUDA1"}]})", 0,
       "Available devices:\n  Vulkan0: V (8 MiB, 4 MiB free)\n  CUDA1: Stand-in GPU (24564 MiB, 22994 MiB free)\n", ""},
      {R"({"listing": {"stdout": "CUDA0: a\r\n", "stderr": ["Vulkan0: b\n", {"base64": "/w=="}], "exit_status": 1}})",
       1, "CUDA0: a\r\n", "Vulkan0: b\n\xff"},
      {R"({"listing": {"stdout": {"text": "x", "repeat": 2097152}}})", 0, std::string(2097152, 'x'), ""},
  };
  for (const auto& c : cases) {
    StandIn engine(c.scenario);
    const auto [code, out, err] = engine.run({"--list-devices"});
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    const auto records = engine.records();
    // The start record alone: a listing serves no requests.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(object(records[0]).at("argv").as_array().at(1), "--list-devices");
  }
}

// Something other than the launched child holds the port and answers a chat with 200, so a good
// answer does not prove that the engine gave it. The two processes keep separate record files.
TEST(StandinEngine, PortThiefAnswersInAnotherProcessAndRecordsWhatItGot) {
  StandIn engine(R"({"port_thief": true})");
  JobChild& child = engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  Client client(engine.port());
  const auto answer = client.exchange(http::verb::post, "/v1/chat/completions", engine.bearer(), chat_body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);

  EXPECT_TRUE(request_records(engine.records()).empty());
  const auto thief = engine.records(standin::thief_record_file_name);
  ASSERT_EQ(thief.size(), 2u);
  // The thief has a process number and a session of its own, so it does not go away with signals
  // sent to the child's process group.
  EXPECT_NE(object(thief[0]).at("pid"), child.pid());
  EXPECT_NE(::getsid(static_cast<pid_t>(object(thief[0]).at("pid").to_number<std::int64_t>())), ::getsid(child.pid()));
  EXPECT_EQ(object(thief[1]).at("path"), "/v1/chat/completions");
  // The thief got the authorization header and the whole body: this is how a test can find out
  // what was sent to the wrong process.
  EXPECT_EQ(object(thief[1]).at("authorization_present"), true);
  EXPECT_EQ(object(thief[1]).at("body"), json::Value(chat_body));
}

// SIGTERM ends it as it ends llama-server (by SIGABRT, 134 in a shell's
// words), or with the scenario's status; the trigger file, when the test
// lays it down.
TEST(StandinEngine, ExitStatusOnTermAndOnTheTestsWord) {
  // The status is a pair of exit code and signal, one of them 0 here: {0, SIGABRT} is an end by
  // signal, and {9, 0} a normal exit with code 9. SIGABRT is signal 6, and 128 + 6 gives the
  // shell's 134.
  const struct {
    std::string scenario;
    tavrin::platform::ExitStatus status;
  } terms[] = {{"", {0, SIGABRT}}, {R"({"sigterm_status": 9})", {9, 0}}};
  for (const auto& c : terms) {
    StandIn engine(c.scenario);
    JobChild& child = engine.start(engine.engine_arguments("0"));
    // Waiting for the port makes sure that the signal meets a running server and not one still
    // starting.
    ASSERT_TRUE(engine.wait_listening());
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const auto status = child.wait_for(std::chrono::milliseconds(patience));
    // The outer value says that the wait worked and the inner one that the process has ended, so
    // both are checked before the status is read.
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, c.status) << c.scenario;
  }
  StandIn engine(R"({"exit_trigger": "exit-now", "exit_trigger_status": 5})");
  JobChild& child = engine.start(engine.engine_arguments("0"));
  ASSERT_TRUE(engine.wait_listening());
  // Here the wait has to succeed with nothing inside: the engine is still running after 300 ms
  // without its trigger file.
  const auto waited = child.wait_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited) << "it waits for the word";
  // The file is empty; that it exists under the scenario's name in the engine's folder is enough.
  tavrin::testing::write_file(engine.folder() / "exit-now", "");
  const auto status = child.wait_for(std::chrono::milliseconds(patience));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, (tavrin::platform::ExitStatus{5, 0}));
}

}  // namespace
