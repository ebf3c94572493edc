// Answers while other jobs fill the memory budget, through the routes in
// process: a client that reads its stream slowly gets the whole answer, or is
// told that it is not whole, over HTTP/1.1 and HTTP/2. A client that takes too
// little of its answer is given up at the idle time, and the result it held
// goes once its retention has passed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "ai-core/config/security_record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_worker.hpp"

using namespace tavrin;
using namespace tavrin::server;
using namespace std::chrono_literals;
using tavrin::testing::CurlResult;
using tavrin::testing::CurlStream;

namespace {
namespace memory_pressure {

constexpr std::uint64_t base_memory = 25'165'824;

// The router of a state with the stand-in installed, on a loopback port, and
// the job worker once `run_worker` starts it.
class Server {
 public:
  explicit Server(std::uint64_t max_memory_bytes) {
    set_budget(max_memory_bytes);
    server.emplace(build_router(fixture.state));
  }
  ~Server() {
    server.reset();
    fixture.state.shutdown.cancel();
    if (worker.joinable()) worker.join();
  }

  void run_worker() {
    worker = std::thread([this] { fixture.run(run_job_worker(fixture.state)); });
  }

  void set_budget(std::uint64_t max_memory_bytes) {
    std::lock_guard lock(fixture.state.shared->mutex);
    Settings settings = *fixture.state.shared->value.settings;
    settings.max_memory_bytes = max_memory_bytes;
    fixture.state.shared->value.settings.replace(settings);
  }

  CurlResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& protocol = "--http1.1", const std::string& header = "") {
    std::vector<std::string> args{protocol, "-X", method, "-H", "content-type: application/json"};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    if (!header.empty()) args.insert(args.end(), {"-H", header});
    args.push_back(server->url(path));
    return tavrin::testing::run_curl(args);
  }

  std::vector<std::string> post_args(const std::string& protocol, const std::string& path, const std::string& body) {
    return {protocol, "-X", "POST", "-H", "content-type: application/json", "--data-binary", body, server->url(path)};
  }

  // Waits until `done` holds for the job table; false when it did not in time.
  bool wait(const std::function<bool(const JobTable&)>& done, std::chrono::milliseconds timeout = 30s) {
    return tavrin::testing::wait_for_jobs(fixture.state, done, timeout);
  }

  tavrin::testing::EngineFixture fixture;
  std::optional<tavrin::testing::LocalServer> server;
  std::thread worker;
};

// 80 chunks of 100,000 characters: more than the kernel's buffers hold for a
// client that reads nothing, and a result of about 16 MB in memory.
const std::string big_answer = R"({"answer":")" + std::string(8'000'000, 'x') + R"(","chunks":80})";
const std::string streamed_chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})";
const std::string streamed_responses = R"({"model":"m1","store":false,"input":"hi","stream":true})";
const std::string plain_chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
// A plain answer of about 1 MB.
const std::string megabyte_answer = R"({"answer":")" + std::string(1'000'000, 'x') + R"(","chunks":10})";

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool first_job_completed(const JobTable& jobs) { return !jobs.empty() && jobs[0].metadata.status == JobStatus::completed; }

// The slow client's stream waits, unread, while three more streamed chats
// are answered and read whole; from the second on, each of their results
// needs the room of an earlier one. Then the slow client reads what is left.
std::string read_slowly_under_pressure(const std::string& protocol, const std::string& path, const std::string& body,
                                       const std::string& first_event) {
  // Room for two such results beside the rest, not three.
  Server server(base_memory + 40'000'000);
  server.fixture.write_scenario(big_answer);
  server.run_worker();
  CurlStream slow(server.post_args(protocol, path, body));
  // Once its output pipe is full, curl reads nothing more.
  EXPECT_TRUE(slow.wait_for(first_event)) << protocol;
  EXPECT_TRUE(server.wait(first_job_completed)) << protocol;
  for (int i = 0; i < 3; ++i) {
    const CurlResult other = tavrin::testing::run_curl(server.post_args(protocol, "/v1/chat/completions", streamed_chat));
    EXPECT_EQ(other.status, 200u) << protocol;
    EXPECT_TRUE(other.body.ends_with("data: [DONE]\n\n")) << protocol << " " << other.body.substr(0, 200);
  }
  // Read to the end: curl leaves once the answer is over.
  slow.wait_for("\x01", 60s);
  return slow.output();
}

TEST(AnswersUnderMemoryPressure, ASlowReaderOfAStreamedChatGetsEveryChunk) {
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    const std::string read =
        read_slowly_under_pressure(protocol, "/v1/chat/completions", streamed_chat, "data: {");
    EXPECT_EQ(count_of(read, R"("content":"x)"), 80u) << protocol;
    EXPECT_TRUE(read.ends_with("data: [DONE]\n\n")) << protocol;
    EXPECT_EQ(read.find("error"), std::string::npos) << protocol;
  }
}

TEST(AnswersUnderMemoryPressure, ASlowReaderOfAStreamedResponseGetsEveryDelta) {
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    const std::string read =
        read_slowly_under_pressure(protocol, "/v1/responses", streamed_responses, "event: response.created");
    EXPECT_EQ(count_of(read, "event: response.output_text.delta"), 80u) << protocol;
    EXPECT_NE(read.find("event: response.completed"), std::string::npos) << protocol;
    EXPECT_EQ(read.find("event: response.failed"), std::string::npos) << protocol;
  }
}

// Eight clients ask for plain answers at once, for a few seconds, with room
// for about one answer and a half: each gets its own answer, or is told why
// not. An answer the engine produced is never taken away before its request
// has it.
TEST(AnswersUnderMemoryPressure, PlainAnswersUnderATightBudget) {
  Server server(base_memory + 1'500'000);
  server.fixture.write_scenario(megabyte_answer);
  server.run_worker();
  std::mutex mutex;
  std::map<std::string, int> answers;
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::vector<std::thread> clients;
  for (int client = 0; client < 8; ++client)
    clients.emplace_back([&, client] {
      const std::string protocol = client % 2 ? "--http2-prior-knowledge" : "--http1.1";
      while (std::chrono::steady_clock::now() < until) {
        const CurlResult answer = server.call("POST", "/v1/chat/completions", plain_chat, protocol);
        std::string kind = std::to_string(answer.status) + " " + tavrin::testing::code_of(answer);
        if (answer.status == 429) kind += " retry-after " + tavrin::testing::header_of(answer, "retry-after");
        std::lock_guard lock(mutex);
        ++answers[kind];
      }
    });
  for (std::thread& client : clients) client.join();
  std::string tally;
  for (const auto& [kind, count] : answers) tally += kind + ": " + std::to_string(count) + "\n";
  EXPECT_GT(answers["200 "], 0) << tally;
  for (const auto& [kind, count] : answers)
    EXPECT_TRUE(kind == "200 " || kind == "429 QUEUE_FULL retry-after 1" || kind == "503 RESULT_MEMORY_LIMIT") << tally;
  // The budget was tight: delivered answers made room for later ones.
  std::lock_guard lock(server.fixture.state.shared->mutex);
  const JobTable& jobs = server.fixture.state.shared->value.jobs;
  EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(),
                          [](const Job& job) { return job.metadata.result_unavailable == "RESULT_MEMORY_LIMIT"; }))
      << tally;
}

// Background jobs' results that nobody has fetched hold room for their
// owner's part only: another caller's request that needs their room, within
// its own part, takes the oldest of them, and the job's record stays and
// says why its result went.
TEST(AnswersUnderMemoryPressure, AnUnreadBackgroundResultGivesWayToACallerWithinItsPart) {
  Server server(std::numeric_limits<std::uint32_t>::max());
  server.fixture.write_scenario(megabyte_answer);
  const std::string key = random_token();
  {
    std::lock_guard lock(server.fixture.state.shared->mutex);
    Security security = *server.fixture.state.shared->value.security;
    ASSERT_TRUE(insert_client_key(security, make_client_key(new_uuid_v4(), "background", key, {"inference"}, 1)));
    server.fixture.state.shared->value.security.replace(std::move(security));
  }
  // The job's path and the header that shows its receipt.
  const auto background = [&] {
    const CurlResult accepted = server.call("POST", "/api/v1/jobs", R"({"priority":"background","request":)" + plain_chat + "}",
                                            "--http1.1", "authorization: Bearer " + key);
    EXPECT_EQ(accepted.status, 202u) << accepted.body;
    const json::Value acceptance = tavrin::testing::body_of(accepted);
    return std::pair("/api/v1/jobs/" + std::string(acceptance.at("id").as_string()),
                     "x-job-receipt: " + std::string(acceptance.at("receipt").as_string()));
  };
  const auto fetch = [&](const std::pair<std::string, std::string>& job) {
    const CurlResult fetched = server.call("GET", job.first, "", "--http1.1", job.second);
    EXPECT_EQ(fetched.status, 200u) << fetched.body;
    return tavrin::testing::body_of(fetched);
  };
  const auto first = background();
  const auto second = background();
  std::uint64_t estimate = 0;
  {
    std::lock_guard lock(server.fixture.state.shared->mutex);
    estimate = server.fixture.state.shared->value.jobs[0].result_bytes;
  }
  server.run_worker();
  ASSERT_TRUE(server.wait([](const JobTable& jobs) {
    return jobs.size() == 2 && jobs[0].result && jobs[1].result;
  }));
  std::uint64_t held = 0;
  {
    std::lock_guard lock(server.fixture.state.shared->mutex);
    held = queue_memory_estimate(server.fixture.state.shared->value.jobs, std::nullopt);
  }
  // Room for one more record and a little, not for one more job beside both results.
  server.set_budget(held + job_record_memory + 2 * estimate);
  // The keyless caller holds nothing, the key all: the key's oldest unread
  // result gives way, and its job says why.
  const CurlResult answered = server.call("POST", "/v1/chat/completions", plain_chat);
  EXPECT_EQ(answered.status, 200u) << answered.body;
  const json::Value gone = fetch(first);
  EXPECT_TRUE(gone.at("result").is_null());
  EXPECT_EQ(gone.at("job").at("status"), "completed");
  EXPECT_EQ(gone.at("job").at("result_unavailable"), "RESULT_MEMORY_LIMIT");
  EXPECT_FALSE(fetch(second).at("result").is_null()) << "no more went than was needed";
}

// Callers that leave background results unread, as four keys or as one
// keyless program of another account on four loopback addresses, fill the
// room above the table's base: a fifth key's chats and a keyless chat from
// 127.0.0.1 are answered all the same, and every job answered 202 reads
// back to its owner, finished or failed with a code, never unknown.
TEST(AnswersUnderMemoryPressure, OwnersLeavingResultsUnreadLeaveTheNextCallersAnsweredAndLoseNoJob) {
  const tavrin::testing::PeerAccountsForTest accounts(
      {{"127.0.0.1", 1000}, {"127.0.7.1", 65534}, {"127.0.7.2", 65534}, {"127.0.7.3", 65534}, {"127.0.7.4", 65534}});
  for (const bool keyless : {false, true}) {
    const std::string name = keyless ? "one keyless account on four addresses" : "four keys";
    // Room for twelve such results and little more: as many as the four
    // owners' quarters once held.
    Server server(base_memory + 12'000'000);
    server.fixture.write_scenario(megabyte_answer);
    std::vector<std::string> keys;
    {
      std::lock_guard lock(server.fixture.state.shared->mutex);
      Security security = *server.fixture.state.shared->value.security;
      for (int i = 0; i < 5; ++i) {
        keys.push_back("owner-key-" + std::to_string(i));
        ASSERT_TRUE(insert_client_key(security, make_client_key(new_uuid_v4(), keys.back(), keys.back(), {"inference"}, 1)));
      }
      server.fixture.state.shared->value.security.replace(std::move(security));
    }
    server.run_worker();
    // Who each owner is on the wire.
    const auto as_owner = [&](int owner) {
      return keyless ? std::vector<std::string>{"--interface", "127.0.7." + std::to_string(owner + 1)}
                     : std::vector<std::string>{"-H", "authorization: Bearer " + keys[owner]};
    };
    const auto post = [&](const std::vector<std::string>& who, const std::string& path, const std::string& body) {
      std::vector<std::string> args = server.post_args("--http1.1", path, body);
      args.insert(args.begin(), who.begin(), who.end());
      return tavrin::testing::run_curl(args);
    };
    struct Accepted {
      int owner;
      std::string id, receipt;
    };
    std::vector<Accepted> accepted;
    std::map<std::string, int> refusals;
    const std::string submission = R"({"priority":"background","request":)" + plain_chat + "}";
    for (int round = 0; round < 5; ++round)
      for (int owner = 0; owner < 4; ++owner) {
        const CurlResult answer = post(as_owner(owner), "/api/v1/jobs", submission);
        if (answer.status != 202) {
          ++refusals[std::to_string(answer.status) + " " + tavrin::testing::code_of(answer)];
          continue;
        }
        const json::Value acceptance = tavrin::testing::body_of(answer);
        accepted.push_back({owner, std::string(acceptance.at("id").as_string()),
                            std::string(acceptance.at("receipt").as_string())});
        ASSERT_TRUE(server.wait([id = accepted.back().id](const JobTable& jobs) {
          const Job* job = find_job(jobs, id);
          return job && !job_is_active(job->metadata.status);
        })) << name;
      }
    EXPECT_GE(accepted.size(), 12u) << name;
    for (const auto& [kind, count] : refusals) EXPECT_EQ(kind, "429 QUEUE_FULL") << name;

    for (int i = 0; i < 3; ++i) {
      const CurlResult keyed = post({"-H", "authorization: Bearer " + keys[4]}, "/v1/chat/completions", plain_chat);
      EXPECT_EQ(keyed.status, 200u) << name << ": " << keyed.body.substr(0, 200);
      const CurlResult local = post({"--interface", "127.0.0.1"}, "/v1/chat/completions", plain_chat);
      EXPECT_EQ(local.status, 200u) << name << ": " << local.body.substr(0, 200);
    }
    for (const Accepted& job : accepted) {
      std::vector<std::string> args = as_owner(job.owner);
      args.insert(args.end(), {"-H", "x-job-receipt: " + job.receipt, server.server->url("/api/v1/jobs/" + job.id)});
      const CurlResult read = tavrin::testing::run_curl(args);
      ASSERT_EQ(read.status, 200u) << name << ": " << read.body.substr(0, 200);
      const json::Value record = tavrin::testing::body_of(read).at("job");
      const std::string status(record.at("status").as_string());
      const bool readable = (status == "completed" && (!tavrin::testing::body_of(read).at("result").is_null() ||
                                                       record.at("result_unavailable").is_string())) ||
                            (status == "failed" && record.at("error").is_string());
      EXPECT_TRUE(readable) << name << ": " << read.body.substr(0, 300);
    }
  }
}

}  // namespace memory_pressure
}  // namespace

namespace {
namespace job_holds {

const std::string streamed_chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})";

// A client on its own socket that takes a little of its answer every 100 ms,
// and tells when the server ended it.
class TricklingClient {
 public:
  virtual ~TricklingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One round: takes what it may; false once the server ended the answer.
  virtual bool trickle() = 0;

 protected:
  // What came, at most `most` bytes, without waiting; false once the socket ended.
  bool receive(std::string& into, std::size_t most) {
    std::string chunk(most, '\0');
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (n > 0) into.append(chunk, 0, static_cast<std::size_t>(n));
    return true;
  }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  int fd_ = -1;
};

// HTTP/1.1 with a 4 KiB receive buffer, reading 1 KiB a round: its kernel
// acknowledges bytes all along, 10 KB a second.
class Http1Trickle final : public TricklingClient {
 public:
  explicit Http1Trickle(unsigned short port) {
    fd_ = tavrin::testing::connect_loopback(port, 4096);
    send("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(streamed_chat.size()) + "\r\n\r\n" + streamed_chat);
  }
  bool trickle() override {
    std::string ignored;
    return receive(ignored, 1024);
  }
};

// HTTP/2 that keeps its windows nearly shut: 1 KiB to begin with, and 512
// bytes more of the stream's and the connection's a round.
class Http2Trickle final : public TricklingClient {
 public:
  explicit Http2Trickle(unsigned short port) {
    using tavrin::testing::http2_frame;
    using tavrin::testing::http2_number;
    fd_ = tavrin::testing::connect_loopback(port);
    const std::string block = tavrin::testing::http2_header_block({{":method", "POST"},
                                                                   {":path", "/v1/chat/completions"},
                                                                   {":scheme", "http"},
                                                                   {":authority", "localhost"},
                                                                   {"content-type", "application/json"}});
    send(std::string(tavrin::testing::http2_preface) + http2_frame(0x4, 0, 0, std::string("\0\x04", 2) + http2_number(1024)) +
         http2_frame(0x1, 0x4, 1, block) + http2_frame(0x0, 0x1, 1, streamed_chat));
  }
  bool trickle() override {
    using tavrin::testing::http2_frame;
    using tavrin::testing::http2_number;
    if (!receive(frames_, 64 * 1024)) return false;
    // RST_STREAM of the stream, or GOAWAY, ends it.
    while (frames_.size() >= 9) {
      const std::size_t length = static_cast<std::uint8_t>(frames_[0]) << 16 | static_cast<std::uint8_t>(frames_[1]) << 8 |
                                 static_cast<std::uint8_t>(frames_[2]);
      if (frames_.size() < 9 + length) break;
      const auto type = static_cast<std::uint8_t>(frames_[3]);
      const bool first_stream = (static_cast<std::uint8_t>(frames_[8]) | frames_[5] | frames_[6] | frames_[7]) == 1;
      if ((type == 0x3 && first_stream) || type == 0x7) return false;
      frames_.erase(0, 9 + length);
    }
    return send(http2_frame(0x8, 0, 1, http2_number(512)) + http2_frame(0x8, 0, 0, http2_number(512)));
  }

 private:
  std::string frames_;
};

// The router of a state with the stand-in installed, an idle time of a
// second, a retention of a second and a clock the test moves; the worker.
class Server {
 public:
  // `chunks` pieces of 100,000 characters.
  explicit Server(int chunks) {
    fixture.state.clock = [now = now] { return now->load(); };
    {
      std::lock_guard lock(fixture.state.shared->mutex);
      Settings settings = *fixture.state.shared->value.settings;
      settings.result_retention_seconds = 1;
      fixture.state.shared->value.settings.replace(settings);
    }
    ServerLimits limits;
    limits.idle_timeout = 1s;
    server.emplace(build_router(fixture.state), limits);
    fixture.write_scenario(R"({"answer":")" + std::string(std::size_t(chunks) * 100'000, 'x') + R"(","chunks":)" +
                           std::to_string(chunks) + "}");
    worker = std::thread([this] { fixture.run(run_job_worker(fixture.state)); });
  }
  ~Server() {
    server.reset();
    fixture.state.shutdown.cancel();
    if (worker.joinable()) worker.join();
  }

  tavrin::testing::EngineFixture fixture;
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  std::optional<tavrin::testing::LocalServer> server;
  std::thread worker;
};

// The job's result has gone for its retention and nobody holds it, and the
// table counts no more for it than for a record.
bool released(const JobTable& jobs) {
  if (jobs.size() != 1) return false;
  const Job& job = jobs[0];
  return !job.result && job.holders == 0 && job.metadata.result_unavailable == "RESULT_EXPIRED" &&
         queue_memory_estimate(jobs, std::nullopt) == queue_memory_estimate(JobTable(jobs.size()), std::nullopt);
}

void expect_released_after_retention(Server& server, TricklingClient& client) {
  bool open = true;
  // Each round the client takes a little, and the server's clock moves on
  // by `seconds`.
  const auto trickle_until = [&](const std::function<bool(const JobTable&)>& done, std::uint64_t seconds,
                                 std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(server.fixture.state.shared->mutex);
        if (done(server.fixture.state.shared->value.jobs)) return true;
      }
      if (open) open = client.trickle();
      server.now->fetch_add(seconds);
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(trickle_until([](const JobTable& jobs) {
    return jobs.size() == 1 && jobs[0].metadata.status == JobStatus::completed;
  }, 0, 30s));
  // A second of the server's a round: the retention is over at once, and the
  // client goes on taking a little.
  EXPECT_TRUE(trickle_until(released, 1, 15s)) << "the client's answer still holds the result";
  EXPECT_FALSE(open && client.trickle()) << "the server ended the answer";
}

// 80 pieces: more than the kernel's buffers hold.
TEST(JobHolds, AClientThatTakesTooLittleOverHttp1LetsTheResultGoAfterItsRetention) {
  Server server(80);
  Http1Trickle client(server.server->port());
  expect_released_after_retention(server, client);
}

// Four pieces, far more than the window: the server ends the answer once a
// piece has waited its idle second, and a job whose client has gone by then
// is cancelled, so the engine's answer is one it gives well within that.
TEST(JobHolds, AClientThatKeepsItsHttp2WindowNearlyShutLetsTheResultGoAfterItsRetention) {
  Server server(4);
  Http2Trickle client(server.server->port());
  expect_released_after_retention(server, client);
}

}  // namespace job_holds
}  // namespace
