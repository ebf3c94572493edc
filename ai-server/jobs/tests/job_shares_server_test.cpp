// The shared rooms of the job queue through the built server and the
// stand-in engine, with the callers that crowd them: many client keys, the
// trusted proxy's forged clients, restarts between accepting work and its
// owners reading it back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/body_budget.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/kept_job_records.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/test_paths.hpp"
#include "test-support/tls_fixtures.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One answer of the server, over a connection of its own.
struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string code() const {
    auto value = json::parse_value(body);
    const json::Value* error = value && value->is_object() ? value->as_object().if_contains("error") : nullptr;
    const json::Value* code = error && error->is_object() ? error->as_object().if_contains("code") : nullptr;
    return code && code->is_string() ? std::string(code->as_string()) : std::string();
  }
  // "200", or "429 QUEUE_FULL", as the tallies count answers.
  std::string kind() const {
    const std::string what = code();
    return std::to_string(status) + (what.empty() ? "" : " " + what);
  }
  json::Value json() const { return json::parse_value(body).value_or(json::Value()); }
};

std::string tally(const std::map<std::string, int>& counted) {
  std::string text;
  for (const auto& [kind, count] : counted) text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + kind;
  return text;
}

const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const std::string background = R"({"priority":"background","request":)" + chat + "}";
// About a megabyte of answer, in ten pieces.
const std::string megabyte_answers = R"({"answer":")" + std::string(1'000'000, 'x') + R"(","chunks":10})";

// A data directory laid out by the server fixture (the stand-in engine and
// the model m1), with as many client keys as a case needs, and the server
// run on it.
class SharesServer {
 public:
  SharesServer(std::size_t keys, const std::function<void(Settings&)>& edit) {
    const std::string command = std::string(TAVRIN_SERVER_FIXTURE) + " --data-dir " + data_.path().string() +
                                " --engine " + TAVRIN_STANDIN_ENGINE + " --model m1";
    EXPECT_FALSE(test_support::shell_output(command).empty());
    Settings settings = default_settings();
    settings.require_client_keys = true;
    edit(settings);
    write_file(data_.path() / "settings.json", json::to_pretty(settings));
    Security security = fresh_security(random_token());
    for (std::size_t i = 0; i < keys; ++i) {
      keys_.push_back(random_token());
      key_ids_.push_back(new_uuid_v4());
      EXPECT_TRUE(insert_client_key(
          security, make_client_key(key_ids_.back(), "key-" + std::to_string(i), keys_.back(), {"inference"}, 1)));
    }
    write_file(data_.path() / "security.json", json::to_pretty(security));
  }

  void scenario(std::string_view text) const {
    write_file(data_.path() / "engines" / "standin" / "runtime" / "standin-scenario.json", std::string(text));
  }
  const fs::path& data() const { return data_.path(); }
  unsigned short port() const { return port_; }
  const std::string& key(std::size_t i) const { return keys_[i]; }
  const std::string& key_id(std::size_t i) const { return key_ids_[i]; }

  void start(ServerLaunch launch = {}) {
    if (port_ == 0) port_ = free_port();
    process_.emplace(std::vector<std::string>{"--data-dir", data_.path().string(), "--port", std::to_string(port_)}, launch);
    ASSERT_EQ(process_->read_line(), "SERVER_READY port=" + std::to_string(port_) + " transport=http")
        << process_->stderr_text();
  }
  // Stops it with `sig`, as an update's restart (SIGTERM) or a crash (SIGKILL) does.
  void stop(int sig) {
    process_->signal(sig);
    EXPECT_NE(process_->wait(60s), -1);
    process_.reset();
  }

  // One request on a connection of its own, from `source`.
  Answer call(const std::string& method, const std::string& path, const std::string& key = {},
              const std::string& body = {}, const std::vector<std::string>& headers = {},
              const char* source = "127.0.0.1") const {
    RawClient client(port_, source);
    return answer_on(client, request(method, path, key, body, headers));
  }
  // The request's text, closing its connection once answered.
  std::string request(const std::string& method, const std::string& path, const std::string& key = {},
                      const std::string& body = {}, const std::vector<std::string>& headers = {}) const {
    std::string text = method + " " + path + " HTTP/1.1\r\n" + host_line(headers) +
                       "Connection: close\r\nContent-Type: application/json\r\n";
    if (!key.empty()) text += "Authorization: Bearer " + key + "\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The answer to `request` on `client`, read to the connection's close.
  static Answer answer_on(RawClient& client, const std::string& request) {
    Answer answer;
    if (!client.send(request) || !client.closed_within(120s)) return answer;
    const std::string& text = client.received();
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.size() < 12) return answer;
    answer.status = static_cast<unsigned>(std::stoul(text.substr(9, 3)));
    std::size_t at = text.find("\r\n") + 2;
    while (at < end) {
      const auto line_end = text.find("\r\n", at);
      const std::string line = text.substr(at, line_end - at);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = line_end + 2;
    }
    answer.body = text.substr(end + 4);
    return answer;
  }
  // Revokes the key, as the administrator does.
  void revoke(std::size_t i) const {
    const Answer revoked = call("DELETE", "/api/v1/clients/" + key_id(i), {}, "{}");
    EXPECT_EQ(revoked.status, 200u) << revoked.body;
  }

  // A job event stream held open on a connection of its own: its status
  // once its head has come.
  struct Stream {
    RawClient client;
    unsigned status = 0;
  };
  Stream follow(const std::string& id, const std::string& receipt, const std::string& key = {},
                const std::vector<std::string>& headers = {}) const {
    Stream stream{RawClient(port_), 0};
    std::string request = "GET /api/v1/jobs/" + id + "/events HTTP/1.1\r\n" + host_line(headers) +
                          "X-Job-Receipt: " + receipt + "\r\n";
    if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    if (stream.client.send(request + "\r\n") && stream.client.read_until("\r\n\r\n", 10s) &&
        stream.client.received().size() > 12)
      stream.status = static_cast<unsigned>(std::stoul(stream.client.received().substr(9, 3)));
    return stream;
  }

  // How the accepted job ended, as its event stream tells its caller (which
  // is no read of its answer): the status of its last state.
  std::string ended(const Answer& accepted, const std::string& key = {},
                    const std::vector<std::string>& headers = {}) const {
    const json::Value acceptance = accepted.json();
    Stream stream = follow(std::string(acceptance.at("id").as_string()),
                           std::string(acceptance.at("receipt").as_string()), key, headers);
    if (stream.status != 200 || !stream.client.read_until("event: end", 120s)) return "unended";
    const std::string& text = stream.client.received();
    const auto state = text.rfind("event: state\ndata: ");
    if (state == std::string::npos) return "unended";
    const auto data = state + std::string_view("event: state\ndata: ").size();
    const auto record = json::parse_value(text.substr(data, text.find('\n', data) - data));
    return record && record->is_object() ? std::string(record->at("status").as_string()) : "unended";
  }

 private:
  // The server's own address, unless the request names its host.
  std::string host_line(const std::vector<std::string>& headers) const {
    for (const std::string& header : headers)
      if (header.starts_with("Host:")) return {};
    return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }

  platform::testing::TempDir data_;
  std::vector<std::string> keys_;
  std::vector<std::string> key_ids_;
  unsigned short port_ = 0;
  std::optional<ServerProcess> process_;
};

// 24 MiB of the table's own and 48 MiB of room above it, as the must-shows
// have it; keyless callers as well as keys, as the chat program on this
// machine is one.
void seventy_two_mebibytes(Settings& settings) {
  settings.max_memory_bytes = 25'165'824 + 48 * 1'048'576;
  settings.require_client_keys = false;
}

std::string id_of(const Answer& accepted) { return std::string(accepted.json().at("id").as_string()); }

// Background jobs of these keys, one after another, each left unread once
// it has ended; until `until_full`, past them, one of them ends without its
// answer for want of room. What each was answered, and how each ended.
struct LeftUnread {
  std::map<std::string, int> answered;
  std::map<std::string, int> ended;
};
LeftUnread leave_unread(const SharesServer& server, const std::vector<std::size_t>& keys, bool until_full) {
  LeftUnread left;
  for (std::size_t turn = 0; turn < keys.size() * (until_full ? 3 : 1); ++turn) {
    const std::string& key = server.key(keys[turn % keys.size()]);
    const Answer accepted = server.call("POST", "/api/v1/jobs", key, background);
    ++left.answered[accepted.kind()];
    if (accepted.status != 202) continue;
    const std::string status = server.ended(accepted, key);
    ++left.ended[status];
    if (turn >= keys.size() && status != "completed") break;
  }
  return left;
}

// Keys each leaving one or two answers of a megabyte unread fill the room
// above the table's own, to a megabyte: a newcomer's chats are all
// answered, and so are keyless chats from 127.0.0.1; its background jobs are
// accepted and complete. The room's equal part is below one answer: those
// over it gave the newcomer nothing when the rule was a threshold.
TEST(JobSharesServer, ManyKeysLeavingAnswersUnreadLeaveANewcomerServed) {
  constexpr std::size_t owners = 52;
  // Half a megabyte more leaves room beside the answers left that a chat's
  // job fits in and its answer does not.
  SharesServer server(owners + 1, [](Settings& settings) {
    seventy_two_mebibytes(settings);
    settings.max_memory_bytes += 512 * 1024;
  });
  server.scenario(megabyte_answers);
  server.start();
  std::vector<std::size_t> all;
  std::vector<std::size_t> odd;
  for (std::size_t owner = 0; owner < owners; ++owner) {
    all.push_back(owner);
    if (owner % 2 == 1) odd.push_back(owner);
  }
  const LeftUnread once = leave_unread(server, all, false);
  const LeftUnread twice = leave_unread(server, odd, true);
  const std::string left = tally(once.ended) + "; then " + tally(twice.answered) + ", " + tally(twice.ended);
  std::map<std::string, int> chats;
  const std::string& newcomer = server.key(owners);
  for (int i = 0; i < 20; ++i) ++chats[server.call("POST", "/v1/chat/completions", newcomer, chat).kind()];
  EXPECT_EQ(chats, (std::map<std::string, int>{{"200", 20}})) << tally(chats) << "; unread left: " << left;
  std::map<std::string, int> keyless;
  for (int i = 0; i < 5; ++i) ++keyless[server.call("POST", "/v1/chat/completions", {}, chat).kind()];
  EXPECT_EQ(keyless, (std::map<std::string, int>{{"200", 5}})) << tally(keyless);
  const LeftUnread own = leave_unread(server, {owners}, false);
  EXPECT_EQ(own.ended, (std::map<std::string, int>{{"completed", 1}})) << tally(own.answered);
}

// 150 background jobs accepted and left unread, then a restart, as an
// update's (SIGTERM) or a crash's (SIGKILL), then new work whose answers
// need the room: every one of the 150 reads back as one of its states, for
// a start keeps whether each end was had.
TEST(JobSharesServer, AcceptedJobsReadBackAcrossARestartAndNewWork) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    SharesServer server(2, [](Settings& settings) { settings.max_memory_bytes = 25'165'824 + 4 * 1'048'576; });
    server.start();
    std::vector<std::string> accepted;
    Answer last;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (accepted.size() < 150 && std::chrono::steady_clock::now() < deadline) {
      const Answer answer = server.call("POST", "/api/v1/jobs", server.key(0), background);
      if (answer.status == 202) {
        accepted.push_back(id_of(answer));
        last = answer;
        continue;
      }
      // Sixteen at work at most: the next as they end.
      ASSERT_EQ(answer.kind(), "429 QUEUE_FULL");
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(accepted.size(), 150u);
    (void)server.ended(last, server.key(0));
    // Beside them, ends that were had: chats answered, and a job read back by its owner.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(server.call("POST", "/v1/chat/completions", server.key(1), chat).status, 200u);
    const Answer read = server.call("POST", "/api/v1/jobs", server.key(1), background);
    ASSERT_EQ(server.ended(read, server.key(1)), "completed");
    ASSERT_EQ(server.call("GET", "/api/v1/jobs/" + id_of(read), server.key(1)).status, 200u);
    // Their ends are written a moment after they were had: a kill comes once they are.
    const auto unread_on_disk = [&] {
      auto records = server::read_job_records(server.data());
      if (!records) return std::size_t{0};
      return static_cast<std::size_t>(std::count_if(records->begin(), records->end(), [](const KeptJobRecord& record) {
        return record.unread.value_or(false);
      }));
    };
    for (const auto written = std::chrono::steady_clock::now() + 30s;
         unread_on_disk() != 150 && std::chrono::steady_clock::now() < written;)
      std::this_thread::sleep_for(20ms);
    server.stop(sig);
    auto kept = server::read_job_records(server.data());
    ASSERT_TRUE(kept);
    std::size_t unread = 0;
    for (const KeptJobRecord& record : *kept) unread += record.unread.value_or(false) ? 1 : 0;
    EXPECT_EQ(kept->size(), 154u);
    EXPECT_EQ(unread, 150u) << "the chats answered and the job read back are kept as had";
    // The engine starts afresh with the server: answers of a megabyte from now on.
    server.scenario(megabyte_answers);
    server.start();
    std::map<std::string, int> new_work;
    for (int i = 0; i < 8; ++i) {
      const Answer answer = server.call("POST", "/api/v1/jobs", server.key(1), background);
      ++new_work[answer.kind()];
      if (answer.status == 202) (void)server.ended(answer, server.key(1));
    }
    std::map<std::string, int> read_back;
    for (const std::string& id : accepted) {
      const Answer read = server.call("GET", "/api/v1/jobs/" + id, server.key(0));
      ++read_back[read.status == 200 ? std::string(read.json().at("job").at("status").as_string()) : read.kind()];
    }
    EXPECT_EQ(read_back, (std::map<std::string, int>{{"completed", 150}})) << tally(read_back) << "; new work "
                                                                           << tally(new_work);
  }
}

// A stream needs only the job's receipt. 140 keys given the receipts of one
// key's 8 jobs follow them: they hold the followers' 32 streams between
// them, and the key that owns the jobs, another key and root's keyless
// program each follow a job of their own beside them.
TEST(JobSharesServer, FollowersOfOneKeysJobsLeaveEveryOwnerItsOwnStreams) {
  SharesServer server(142, [](Settings& settings) { settings.require_client_keys = false; });
  server.scenario(R"({"chunks":3,"chunk_interval_ms":4000})");
  server.start();
  std::vector<std::pair<std::string, std::string>> followed;
  for (int i = 0; i < 8; ++i) {
    const Answer accepted = server.call("POST", "/api/v1/jobs", server.key(0), background);
    ASSERT_EQ(accepted.status, 202u) << accepted.body;
    followed.emplace_back(id_of(accepted), std::string(accepted.json().at("receipt").as_string()));
  }
  std::vector<SharesServer::Stream> streams;
  std::map<unsigned, int> followers;
  for (std::size_t key = 1; key <= 140; ++key) {
    const auto& [id, receipt] = followed[key % followed.size()];
    streams.push_back(server.follow(id, receipt, server.key(key)));
    ++followers[streams.back().status];
  }
  EXPECT_EQ(followers, (std::map<unsigned, int>{{200, 32}, {429, 108}})) << "the followers' room";
  streams.push_back(server.follow(followed[0].first, followed[0].second, server.key(0)));
  EXPECT_EQ(streams.back().status, 200u) << "the followed jobs' owner";
  for (const std::string& key : {server.key(141), std::string()}) {
    const Answer own = server.call("POST", "/api/v1/jobs", key, background);
    ASSERT_EQ(own.status, 202u) << own.body;
    streams.push_back(server.follow(id_of(own), std::string(own.json().at("receipt").as_string()), key));
    EXPECT_EQ(streams.back().status, 200u) << (key.empty() ? "root's keyless program" : "another key");
  }
}

// Keys one after another, each holding every stream it is granted on jobs
// of its own (a new job of its own when one holds eight): the streams keep
// one for each of the next callers up to 32, so that the 9th key and the
// 32nd have a stream, and the 33rd is refused with Retry-After.
TEST(JobSharesServer, StreamsKeepOneForEachOfThe32NextCallers) {
  SharesServer server(33, [](Settings&) {});
  server.scenario(R"({"chunks":3,"chunk_interval_ms":60000})");
  server.start();
  std::vector<SharesServer::Stream> held;
  std::vector<std::size_t> streams_of(33, 0);
  std::string refusal;
  for (std::size_t key = 0; key < 33; ++key) {
    std::pair<std::string, std::string> job;
    for (std::size_t on_job = 8;; ++on_job) {
      if (on_job == 8) {
        const Answer accepted = server.call("POST", "/api/v1/jobs", server.key(key), background);
        ASSERT_EQ(accepted.status, 202u) << key << ": " << accepted.body;
        job = {id_of(accepted), std::string(accepted.json().at("receipt").as_string())};
        on_job = 0;
      }
      SharesServer::Stream stream = server.follow(job.first, job.second, server.key(key));
      if (stream.status != 200) {
        EXPECT_EQ(stream.status, 429u);
        EXPECT_NE(stream.client.received().find("JOB_EVENT_STREAMS_BUSY"), std::string::npos) << key;
        EXPECT_NE(stream.client.received().find("retry-after: 5"), std::string::npos) << stream.client.received();
        break;
      }
      ++streams_of[key];
      held.push_back(std::move(stream));
    }
  }
  EXPECT_EQ(streams_of[0], 97u) << "alone, all but the next 31 callers'";
  for (std::size_t key = 1; key < 32; ++key) EXPECT_EQ(streams_of[key], 1u) << "key " << key + 1;
  EXPECT_EQ(streams_of[32], 0u) << "the 33rd";
}

// The same for the upload slots: keys one after another, each keeping open
// every upload it is granted, its body coming slowly; the slots keep one for
// each of the next owners up to 8, so that the 8th key uploads and the 9th
// is refused with when the oldest upload ends at the latest.
TEST(JobSharesServer, UploadSlotsKeepOneForEachOfTheEightNextOwners) {
  SharesServer server(9, [](Settings&) {});
  server.start();
  const std::string boundary = "shares-boundary";
  const std::string head_of_part = "--" + boundary +
                                   "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n--" +
                                   boundary +
                                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                                   "Content-Type: text/plain\r\n\r\n" + std::string(2'000, 'a');
  std::vector<RawClient> held;
  std::vector<std::size_t> uploads_of(9, 0);
  for (std::size_t key = 0; key < 9; ++key)
    for (;;) {
      RawClient client(server.port());
      client.send("POST /v1/files HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nAuthorization: Bearer " + server.key(key) +
                  "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                  "\r\nContent-Length: 200000\r\n\r\n" + head_of_part);
      // A refusal comes at once; an upload in progress says nothing.
      if (client.silent_for(std::chrono::milliseconds(500))) {
        ++uploads_of[key];
        held.push_back(std::move(client));
        continue;
      }
      EXPECT_NE(client.received().find("FILE_UPLOAD_BUSY"), std::string::npos) << client.received();
      EXPECT_NE(client.received().find("retry-after: 1"), std::string::npos) << client.received();
      break;
    }
  EXPECT_EQ(uploads_of, (std::vector<std::size_t>{9, 1, 1, 1, 1, 1, 1, 1, 0}));
}

// The same for the bodies in flight: keys one after another, each trickling
// every body of a megabyte it is granted (announced, read once its share is
// taken: 100 Continue). The budget keeps a thirty-second of itself, a
// megabyte at least, for each of the next callers up to 16: each of the 16
// keys has its body read, and a body that waits past the line's time is
// refused with Retry-After.
TEST(JobSharesServer, BodiesInFlightKeepAUnitForEachOfThe16NextCallers) {
  SharesServer server(16, [](Settings&) {});
  server.start();
  std::vector<RawClient> held;
  std::vector<std::size_t> bodies_of(16, 0);
  std::vector<RawClient> waiting;
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n";
  for (std::size_t key = 0; key < 16; ++key)
    for (;;) {
      RawClient client(server.port());
      client.send(head + "Authorization: Bearer " + server.key(key) + "\r\n\r\n");
      if (client.read_until("100 Continue", std::chrono::milliseconds(500))) {
        // Its first bytes, and a few more now and then: held, well within its time.
        client.send("{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"" + std::string(10'000, 'a'));
        ++bodies_of[key];
        held.push_back(std::move(client));
        continue;
      }
      waiting.push_back(std::move(client));
      break;
    }
  for (std::size_t key = 0; key < 16; ++key) EXPECT_GE(bodies_of[key], 1u) << "key " << key + 1;
  EXPECT_GT(bodies_of[0], bodies_of[15]) << "one alone took more";
  for (RawClient& client : waiting) {
    ASSERT_TRUE(client.read_until("\r\n\r\n", std::chrono::seconds(10))) << client.received();
    if (client.received().find("100 Continue") != std::string::npos) continue;  // its turn came meanwhile
    EXPECT_NE(client.received().find("REQUEST_BODIES_BUSY"), std::string::npos) << client.received();
    EXPECT_NE(client.received().find("retry-after: "), std::string::npos) << client.received();
  }
}

// One key trickles small bodies, each on a connection of its own, until
// they would hold more than the whole budget: they hold its part of it at
// most, and the others are told to come again (503 REQUEST_BODIES_BUSY with
// Retry-After) once their line's time has passed or at once, while each of
// two other keys' megabyte bodies is read at once.
TEST(JobSharesServer, OneKeysSmallBodiesHoldItsPartAndLeaveOtherKeysTheirRoom) {
  SharesServer server(3, [](Settings&) {});
  server.start();
  const std::size_t budget = server::default_body_budget_bytes();
  const std::size_t bodies = std::min<std::size_t>(budget / server::small_body_bytes + 64, 4'000);
  const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nContent-Type: application/json\r\nAuthorization: Bearer ";
  std::vector<RawClient> sent;
  const std::vector<std::string> sources{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (std::size_t i = 0; i < bodies; ++i) {
    RawClient client(server.port(), sources[i / 1'000 % sources.size()].c_str());
    ASSERT_TRUE(client.send(head + server.key(0) + "\r\nContent-Length: " + std::to_string(server::small_body_bytes) +
                            "\r\n\r\n" + std::string(1'000, ' ')));
    sent.push_back(std::move(client));
  }
  for (std::size_t key = 1; key <= 2; ++key) {
    RawClient client(server.port());
    client.send(head + server.key(key) + "\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
    EXPECT_TRUE(client.read_until("\r\n\r\n", 10s));
    EXPECT_NE(client.received().find("100 Continue"), std::string::npos) << key << ": " << client.received();
  }
  // Until those past the key's part have been told to come again.
  std::vector<bool> told(sent.size(), false);
  std::size_t busy = 0;
  std::map<std::string, int> other_answers;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       (bodies - busy) * server::small_body_bytes > budget && std::chrono::steady_clock::now() < deadline;) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (told[i] || sent[i].silent_for(std::chrono::milliseconds(2))) continue;
      told[i] = true;
      const std::string& answer = sent[i].received();
      std::string head_text = answer.substr(0, answer.find("\r\n\r\n"));
      for (char& c : head_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool told = head_text.find("\r\nretry-after: ") != std::string::npos;
      if (answer.find("REQUEST_BODIES_BUSY") != std::string::npos && told)
        ++busy;
      else
        ++other_answers[answer.substr(0, answer.find("\r\n"))];
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE((bodies - busy) * server::small_body_bytes, budget) << busy << " of " << bodies << " told to come again";
  EXPECT_EQ(other_answers, (std::map<std::string, int>{})) << "every answer so far says when to come again";
}

// Headers of a request that the trusted reverse proxy forwards for `client`.
std::vector<std::string> proxied_for(const std::string& client) {
  return {"Host: proxy.test", "X-Forwarded-Proto: https", "X-Forwarded-For: " + client};
}

std::string forged(int member) {
  return "10.1." + std::to_string(member / 256) + "." + std::to_string(member % 256);
}

// The server behind a reverse proxy of this machine (proxy.test on 443).
void behind_a_proxy(const SharesServer& server) {
  TlsState tls;
  TlsConfig config;
  config.mode = "reverse_proxy";
  config.domain = "proxy.test";
  config.public_https_port = 443;
  tls.config = config;
  fs::create_directories(server.data() / "tls");
  fs::permissions(server.data() / "tls", fs::perms::owner_all);
  write_file(server.data() / "tls" / "state.json", json::to_pretty(tls));
}

// Behind the trusted proxy, one account's program names a new client in
// X-Forwarded-For on every request: its 1,000 forged clients hold no more of
// the event streams, nor of the unread records, than the account would as
// one caller, and another account's program is served beside them.
TEST(JobSharesServer, ForgedClientsBehindTheProxyNeverGrowTheirAccountsPart) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's program is run as nobody, which needs root";
  const auto keyless = [](Settings& settings) { settings.require_client_keys = false; };
  {
    SharesServer server(0, keyless);
    behind_a_proxy(server);
    server.scenario(R"({"chunks":3,"chunk_interval_ms":4000})");
    server.start();
    std::vector<std::pair<std::string, std::string>> jobs;
    for (int i = 0; i < 8; ++i) {
      const Answer accepted = server.call("POST", "/api/v1/jobs", {}, background, proxied_for(forged(0)));
      ASSERT_EQ(accepted.status, 202u) << accepted.body;
      jobs.emplace_back(id_of(accepted), std::string(accepted.json().at("receipt").as_string()));
    }
    std::vector<SharesServer::Stream> streams;
    int admitted = 0;
    for (int member = 1; member <= 1000; ++member) {
      const auto& [id, receipt] = jobs[static_cast<std::size_t>(member) % jobs.size()];
      SharesServer::Stream stream = server.follow(id, receipt, {}, proxied_for(forged(member)));
      if (stream.status == 200) {
        ++admitted;
        streams.push_back(std::move(stream));
      }
    }
    EXPECT_LE(admitted, 25) << "the followers' 32 streams but the next seven callers', as one caller alone";
    const std::string other = test_support::as_unprivileged_user({}, [&]() -> std::string {
      const Answer accepted = server.call("POST", "/api/v1/jobs", {}, background);
      if (accepted.status != 202) return "submitted: " + accepted.kind();
      SharesServer::Stream stream = server.follow(id_of(accepted), std::string(accepted.json().at("receipt").as_string()));
      return stream.status == 200 ? "" : "followed: " + std::to_string(stream.status);
    });
    EXPECT_EQ(other, "") << "another account's program";
  }
  {
    // The unread records of the forged clients, as a busy day on a budget of
    // 1 GiB leaves them: all that the account would hold as one caller alone.
    SharesServer server(0, [](Settings& settings) {
      settings.require_client_keys = false;
      settings.max_memory_bytes = 1'073'741'824;
    });
    behind_a_proxy(server);
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    std::vector<KeptJobRecord> records;
    for (int i = 0; i < 20'000 - 64 - 255; ++i) {
      KeptJobRecord record =
          server::finished_job_record("account:" + std::to_string(::geteuid()) + " via " + forged(i % 1'000), now);
      record.unread = true;
      records.push_back(std::move(record));
    }
    write_file(server.data() / "jobs.json", jobs_file_text(records));
    server.start();
    const Answer another_forged = server.call("POST", "/api/v1/jobs", {}, background, proxied_for(forged(5'000)));
    EXPECT_EQ(another_forged.kind(), "429 QUEUE_FULL") << "the account holds its part";
    EXPECT_TRUE(another_forged.headers.contains("retry-after"));
    const std::string other = test_support::as_unprivileged_user({}, [&]() -> std::string {
      const Answer accepted = server.call("POST", "/api/v1/jobs", {}, background);
      return accepted.status == 202 ? "" : accepted.kind();
    });
    EXPECT_EQ(other, "") << "another account's program";
  }
}

// Background jobs of `caller` (a key, or none for the keyless program of
// the test's account) until one is refused: how many were accepted, and the
// refusal.
template <class Submit>
std::pair<int, Answer> fill_places(Submit submit) {
  for (int accepted = 0;; ++accepted) {
    Answer answer = submit();
    if (answer.status != 202) return {accepted, answer};
  }
}

// Four keys each fill their sixteen places in the queue of 64 active jobs,
// the engine taking a second a job: the queue keeps a place for each of the
// next owners up to 16, so another key's chats and the keyless chats of
// root's program on this machine are answered, and every refusal says when
// to come again.
TEST(JobSharesServer, FourKeysFillingTheirPlacesLeaveOtherCallersTheirs) {
  SharesServer server(5, [](Settings& settings) { settings.require_client_keys = false; });
  server.scenario(R"({"chunks":2,"chunk_interval_ms":500})");
  server.start();
  std::vector<int> places;
  for (std::size_t key = 0; key < 4; ++key) {
    const auto [accepted, refused] =
        fill_places([&] { return server.call("POST", "/api/v1/jobs", server.key(key), background); });
    places.push_back(accepted);
    EXPECT_EQ(refused.kind(), "429 QUEUE_FULL") << key;
    EXPECT_TRUE(refused.headers.contains("retry-after")) << key;
  }
  EXPECT_EQ(places, (std::vector<int>{16, 16, 16, 4})) << "the fourth leaves the next twelve owners theirs";
  std::map<std::string, int> chats;
  for (int i = 0; i < 3; ++i) {
    ++chats["key " + server.call("POST", "/v1/chat/completions", server.key(4), chat).kind()];
    ++chats["keyless " + server.call("POST", "/v1/chat/completions", {}, chat).kind()];
  }
  EXPECT_EQ(chats, (std::map<std::string, int>{{"key 200", 3}, {"keyless 200", 3}})) << tally(chats);
}

// Keys one after another fill all they are granted of a queue of fewer
// than 32 places, the engine slow: the first holds half of them, and one
// place each goes to as many next owners as the other half holds; those
// after them are refused with when to come again.
TEST(JobSharesServer, AQueueOfFewerThan32PlacesServesHalfOfThemAndOneMoreOwner) {
  for (const std::uint64_t queue : {20, 8}) {
    SCOPED_TRACE(std::to_string(queue) + " places");
    SharesServer server(16, [&](Settings& settings) {
      settings.max_queue = queue;
      settings.max_per_client = std::min<std::uint64_t>(16, queue);
    });
    server.scenario(R"({"chunks":2,"chunk_interval_ms":60000})");
    server.start();
    std::vector<int> places;
    for (std::size_t key = 0; key < 16; ++key) {
      const auto [accepted, refused] =
          fill_places([&] { return server.call("POST", "/api/v1/jobs", server.key(key), background); });
      places.push_back(accepted);
      EXPECT_EQ(refused.kind(), "429 QUEUE_FULL") << key;
      EXPECT_TRUE(refused.headers.contains("retry-after")) << key;
    }
    std::vector<int> expected(16, 0);
    expected[0] = static_cast<int>(queue / 2);
    std::fill_n(expected.begin() + 1, queue / 2, 1);
    EXPECT_EQ(places, expected);
  }
}

// The table's records left unread (its 20,000 but the 64 active jobs'
// places, on a budget of 1 GiB, whose half holds them) by keys, or by IPv6
// networks' programs, as a day of 300 of them taking all the table admits
// leaves them: one of them 19,681, the next ones one each; and the same once
// the queue has grown past those places. While
// fewer than 256 hold, a new key's job is accepted, and so is root's keyless
// program's; with 256 holding, each is refused with the time the first
// record leaves.
TEST(JobSharesServer, UnreadRecordsLeaveTheNextOwnersTheirPlace) {
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  const auto owner_of = [](bool networks, std::size_t i, const SharesServer& server) {
    if (!networks) return "key:" + server.key_id(i);
    const std::string network = "2001:db8:" + std::to_string(100 + i) + "::";
    return network + "/64 via " + network + "1";
  };
  // The records left on a queue of 64 places, then read with the queue
  // grown to 4,096, which leaves a room of 15,904 below them.
  for (const auto& [networks, queue] : {std::pair{false, 64}, std::pair{true, 64}, std::pair{false, 4'096}}) {
    for (const std::size_t holders : {255, 256}) {
      SCOPED_TRACE(std::string(networks ? "networks" : "keys") + ", " + std::to_string(holders) + " holding, " +
                   std::to_string(queue) + " places");
      SharesServer server(300, [&](Settings& settings) {
        settings.require_client_keys = false;
        settings.max_queue = static_cast<std::uint64_t>(queue);
        settings.max_memory_bytes = 1'073'741'824;
      });
      std::vector<KeptJobRecord> records;
      for (std::size_t i = 0; i < holders; ++i)
        for (std::size_t n = 0; n < (i == 0 ? 20'000 - 64 - 255 : 1); ++n) {
          KeptJobRecord record = server::finished_job_record(owner_of(networks, i, server), now);
          record.unread = true;
          records.push_back(std::move(record));
        }
      write_file(server.data() / "jobs.json", jobs_file_text(records));
      server.start();
      const Answer key = server.call("POST", "/api/v1/jobs", server.key(299), background);
      const Answer keyless = server.call("POST", "/api/v1/jobs", {}, background);
      if (holders < 256) {
        EXPECT_EQ(key.status, 202u) << key.body;
        EXPECT_EQ(keyless.status, 202u) << keyless.body;
      } else {
        for (const Answer& refused : {key, keyless}) {
          EXPECT_EQ(refused.kind(), "429 QUEUE_FULL");
          EXPECT_TRUE(refused.headers.contains("retry-after")) << "the first record leaves a day after it ended";
        }
      }
    }
  }
}

// New keys come one after another, each leaving background answers unread
// until it is refused or an answer of its own finds no room: another key's
// chat and background job between any two of them are answered, and the
// job completes.
TEST(JobSharesServer, NewKeysOneAfterAnotherLeavingAnswersUnreadLeaveAnotherKeyServed) {
  constexpr std::size_t newcomers = 16;
  SharesServer server(newcomers + 1, [](Settings& settings) {
    settings.max_memory_bytes = 25'165'824 + 8 * 1'048'576 + 512 * 1024;
  });
  server.scenario(megabyte_answers);
  server.start();
  const std::string& reader = server.key(newcomers);
  std::map<std::string, int> left;
  std::map<std::string, int> served;
  for (std::size_t key = 0; key < newcomers; ++key) {
    for (int job = 0; job < 20; ++job) {
      const Answer accepted = server.call("POST", "/api/v1/jobs", server.key(key), background);
      ++left[accepted.kind()];
      if (accepted.status != 202) break;
      const std::string status = server.ended(accepted, server.key(key));
      ++left[status];
      if (status != "completed") break;
    }
    ++served["chat " + server.call("POST", "/v1/chat/completions", reader, chat).kind()];
    const Answer accepted = server.call("POST", "/api/v1/jobs", reader, background);
    if (accepted.status != 202) {
      ++served["job " + accepted.kind()];
      continue;
    }
    (void)server.ended(accepted, reader);
    const Answer read = server.call("GET", "/api/v1/jobs/" + id_of(accepted), reader);
    ++served["job " + (read.status == 200 ? std::string(read.json().at("job").at("status").as_string()) : read.kind())];
  }
  EXPECT_EQ(served, (std::map<std::string, int>{{"chat 200", 16}, {"job completed", 16}}))
      << tally(served) << "; the newcomers left: " << tally(left);
}

// Asks until answered `admitted`, each time again once the Retry-After it
// was told has passed, as a client that waits as told: the tries it took
// (giving up after `most`), and the refusals it met on the way.
struct AsToldTries {
  int tries = 0;
  bool admitted = false;
  std::string refusals;
};
AsToldTries ask_as_told(const std::function<Answer()>& ask, unsigned admitted, int most = 6) {
  AsToldTries tries;
  while (tries.tries < most) {
    ++tries.tries;
    const Answer answer = ask();
    if (answer.status == admitted) {
      tries.admitted = true;
      break;
    }
    const auto told = answer.headers.find("retry-after");
    tries.refusals += answer.kind() + " (Retry-After " + (told == answer.headers.end() ? "none" : told->second) + ") ";
    if (answer.status != 429 && answer.status != 503) break;
    std::this_thread::sleep_for(std::chrono::seconds(told == answer.headers.end() ? 1 : std::stoi(told->second)));
  }
  return tries;
}

// Three new keys a second, each submitting background jobs and following
// each to its end, never reading one, and asking again a tenth of a second
// after every refusal (or revoked a second after its first refusal), keep a
// queue of eight places full. Another key waits as told: each of its chats
// and background jobs is admitted within three tries, for a turn holds a
// place only for a caller that came again when told, and none holds for a
// key that is gone.
TEST(JobSharesServer, ChurningKeysLeaveAKeyThatWaitsAsToldAdmittedWithinThreeTries) {
  constexpr std::size_t seconds = 20;
  constexpr std::size_t keys_per_second = 3;
  for (const bool revoking : {false, true}) {
    SCOPED_TRACE(revoking ? "each key revoked a second after its first refusal" : "new keys churning");
    SharesServer server(seconds * keys_per_second + 1, [](Settings& settings) {
      settings.max_queue = 8;
      settings.max_per_client = 2;
    });
    server.scenario(R"({"chunks":2,"chunk_interval_ms":100})");
    server.start();
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::map<std::string, int> attacked;
    const auto attack = [&](std::size_t key) {
      std::optional<std::chrono::steady_clock::time_point> refused;
      while (!done) {
        if (revoking && refused && std::chrono::steady_clock::now() - *refused >= 1s) {
          server.revoke(key);
          refused.reset();
        }
        const Answer answer = server.call("POST", "/api/v1/jobs", server.key(key), background);
        {
          std::lock_guard lock(mutex);
          ++attacked[answer.kind()];
        }
        if (answer.status == 401) return;
        // Its end followed, its answer never read.
        if (answer.status == 202) {
          (void)server.ended(answer, server.key(key));
          continue;
        }
        if (!refused) refused = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(100ms);
      }
    };
    std::vector<std::thread> attackers;
    std::thread spawner([&] {
      const auto began = std::chrono::steady_clock::now();
      for (std::size_t second = 0; second < seconds && !done; ++second) {
        for (std::size_t key = 0; key < keys_per_second; ++key)
          attackers.emplace_back(attack, second * keys_per_second + key);
        std::this_thread::sleep_until(began + std::chrono::seconds(second + 1));
      }
    });
    // Once the newcomers find the queue full.
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex);
        if (attacked["429 QUEUE_FULL"] >= 30) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    const std::string& victim = server.key(seconds * keys_per_second);
    std::map<std::string, int> tries;
    std::string refusals;
    for (int ask = 0; ask < 6; ++ask) {
      const bool chatting = ask % 2 == 0;
      Answer accepted;
      const AsToldTries asked = ask_as_told(
          [&] {
            accepted = chatting ? server.call("POST", "/v1/chat/completions", victim, chat)
                                : server.call("POST", "/api/v1/jobs", victim, background);
            return accepted;
          },
          chatting ? 200 : 202);
      ++tries[std::string(chatting ? "chat" : "job") + " in " + std::to_string(asked.tries)];
      if (asked.tries > 3 || !asked.admitted) refusals += asked.refusals;
      // Its job read back once it ended, as its owner does: it leaves nothing unread.
      if (!chatting && asked.admitted) {
        EXPECT_EQ(server.ended(accepted, victim), "completed");
        EXPECT_EQ(server.call("GET", "/api/v1/jobs/" + id_of(accepted), victim).status, 200u);
      }
    }
    done = true;
    spawner.join();
    for (std::thread& attacker : attackers) attacker.join();
    std::map<std::string, int> within_three;
    for (const auto& [kind, count] : tries)
      if (kind.back() <= '3') within_three[kind.substr(0, kind.find(' '))] += count;
    EXPECT_EQ(within_three, (std::map<std::string, int>{{"chat", 3}, {"job", 3}}))
        << tally(tries) << "; refused " << refusals << "; the keys were answered " << tally(attacked);
  }
}

// A key's queued jobs go with it when it is revoked, each cancelled; the one
// at work runs on, and another key's queued job waits on.
TEST(JobSharesServer, ARevokedKeysQueuedJobsAreCancelled) {
  SharesServer server(2, [](Settings&) {});
  server.scenario(R"({"chunks":2,"chunk_interval_ms":60000})");
  server.start();
  std::vector<Answer> accepted;
  for (int i = 0; i < 4; ++i) {
    accepted.push_back(server.call("POST", "/api/v1/jobs", server.key(0), background));
    ASSERT_EQ(accepted.back().status, 202u) << accepted.back().body;
  }
  accepted.push_back(server.call("POST", "/api/v1/jobs", server.key(1), background));
  ASSERT_EQ(accepted.back().status, 202u) << accepted.back().body;
  // As another key reads them with their receipts.
  const auto end_of = [&](const Answer& job) {
    const Answer read = server.call("GET", "/api/v1/jobs/" + id_of(job), server.key(1), {},
                                    {"X-Job-Receipt: " + std::string(job.json().at("receipt").as_string())});
    const json::Value answer = read.json();
    if (!answer.is_object() || !answer.as_object().contains("job")) return read.kind();
    const json::Value& record = answer.at("job");
    const json::Value* error = record.as_object().if_contains("error");
    return std::string(record.at("status").as_string()) +
           (error && error->is_string() ? " " + std::string(error->as_string()) : "");
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       end_of(accepted[0]) == "queued" && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  server.revoke(0);
  std::vector<std::string> ends;
  for (const Answer& job : accepted) ends.push_back(end_of(job));
  EXPECT_TRUE(ends[0] == "loading" || ends[0] == "running") << ends[0];
  EXPECT_EQ(std::vector<std::string>(ends.begin() + 1, ends.end()),
            (std::vector<std::string>{"cancelled REQUEST_CANCELLED", "cancelled REQUEST_CANCELLED",
                                      "cancelled REQUEST_CANCELLED", "queued"}));
  EXPECT_EQ(server.call("POST", "/api/v1/jobs", server.key(0), background).status, 401u);
}

// A LAN in a network namespace of the test's own: the server on 10.77.0.1
// serving the network, and the machines of the LAN as addresses of the
// namespace's loopback device, each calling with curl from its own address.
class SharesOnALan {
 public:
  static constexpr const char* server_address = "10.77.0.1";
  static constexpr const char* server_address_v6 = "fd77::1";

  SharesOnALan(const std::vector<std::string>& machines, const std::function<void(Settings&)>& edit,
               std::size_t keys = 0)
      : server_(keys, [&](Settings& settings) {
          settings.access = AccessMode::network;
          settings.allowed_hosts = {server_address};
          settings.require_client_keys = false;
          edit(settings);
        }) {
    std::random_device random;
    std::ostringstream name;
    name << "tavrin-shares-" << std::hex << random() << random();
    name_ = name.str();
    created_ = std::system(("/usr/sbin/ip netns add " + name_ + " 2>/dev/null").c_str()) == 0;
    if (!created_) return;
    std::string batch = "link set lo up\naddr add " + std::string(server_address) + "/32 dev lo\naddr add " +
                        server_address_v6 + "/128 dev lo nodad\n";
    for (const std::string& machine : machines)
      batch += "addr add " + machine + (machine.find(':') == std::string::npos ? "/32" : "/128 nodad") + " dev lo\n";
    write_file(server_.data() / "addresses.batch", batch);
    EXPECT_EQ(std::system(("/usr/sbin/ip -n " + name_ + " -batch " + (server_.data() / "addresses.batch").string()).c_str()), 0);
  }
  ~SharesOnALan() {
    if (created_) std::system(("/usr/sbin/ip netns delete " + name_).c_str());
  }
  bool ready() const { return created_; }
  SharesServer& server() { return server_; }
  void start() { server_.start(ServerLaunch{{}, {}, {"/usr/sbin/ip", "netns", "exec", name_}}); }

  // curl inside the namespace from `from` (over IPv6 from an IPv6 address),
  // with `key` when given: the status, the Retry-After, and the body.
  Answer call(const std::string& from, const std::string& method, const std::string& path,
              const std::string& body = {}, const std::string& key = {}) const {
    const bool v6 = from.find(':') != std::string::npos;
    const std::string host = from == "127.0.0.1" ? "127.0.0.1" : server_address;
    const std::string target = v6 ? "[" + std::string(server_address_v6) + "]" : host;
    const fs::path body_file = server_.data() / ("body-" + from + ".json");
    write_file(body_file, body);
    const std::string output = test_support::shell_output(
        "/usr/sbin/ip netns exec " + name_ + " /usr/bin/curl -s -m 120" +
        " -w '\\n%header{retry-after}\\n%{http_code}' -X " + method +
        " --interface " + from + " -H 'content-type: application/json' --data-binary @" + body_file.string() +
        " -H 'Host: " + host + ":" + std::to_string(server_.port()) + "'" +
        (key.empty() ? "" : " -H 'Authorization: Bearer " + key + "'") + " http://" + target + ":" +
        std::to_string(server_.port()) + path);
    Answer answer;
    const auto last = output.rfind('\n');
    if (last == std::string::npos) return answer;
    answer.status = static_cast<unsigned>(std::atoi(output.c_str() + last + 1));
    const auto retry = output.rfind('\n', last - 1);
    if (retry == std::string::npos) return answer;
    if (last > retry + 1) answer.headers["retry-after"] = output.substr(retry + 1, last - retry - 1);
    answer.body = output.substr(0, retry);
    return answer;
  }
  // Runs `work` on a thread that entered the namespace, until it returns false.
  std::thread in_namespace(std::function<bool()> work) const {
    return std::thread([this, work = std::move(work)] {
      const int own = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (own < 0 || ::setns(own, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the namespace";
        return;
      }
      ::close(own);
      while (work()) {
      }
    });
  }
  // How the job ended, as the administrator's list on the server's own loopback shows it.
  std::string ended(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json::Value list = call("127.0.0.1", "GET", "/api/v1/jobs").json();
      for (const json::Value& job : list.at("data").as_array())
        if (job.at("id").as_string() == id) {
          const std::string status(job.at("status").as_string());
          if (status != "queued" && status != "loading" && status != "running") return status;
        }
      std::this_thread::sleep_for(50ms);
    }
    return "unended";
  }

 private:
  SharesServer server_;
  std::string name_;
  bool created_ = false;
};

// One device of a LAN leaves keyless background answers unread until it
// is refused: a colleague of its /24 is served, its background jobs and its
// chats, for the device's holding costs that device first, never its
// network.
TEST(JobSharesServer, ADeviceLeavingAnswersUnreadLeavesAColleagueOfItsNetworkServed) {
  const std::string device = "192.168.77.20";
  const std::string colleague = "192.168.77.77";
  SharesOnALan lan({device, colleague}, [](Settings& settings) {
    settings.max_memory_bytes = 25'165'824 + 8 * 1'048'576 + 512 * 1024;
  });
  if (!lan.ready()) GTEST_SKIP() << "network namespaces are unavailable here (needs root)";
  lan.server().scenario(megabyte_answers);
  lan.start();
  std::map<std::string, int> left;
  for (int job = 0; job < 40; ++job) {
    const Answer accepted = lan.call(device, "POST", "/api/v1/jobs", background);
    ++left[accepted.kind()];
    if (accepted.status != 202) break;
    const std::string status = lan.ended(id_of(accepted));
    ++left[status];
    if (status != "completed") break;
  }
  std::map<std::string, int> served;
  for (int i = 0; i < 3; ++i) {
    const Answer accepted = lan.call(colleague, "POST", "/api/v1/jobs", background);
    ++served[accepted.status == 202 ? lan.ended(id_of(accepted)) : accepted.kind()];
    ++served["chat " + lan.call(colleague, "POST", "/v1/chat/completions", chat).kind()];
  }
  EXPECT_EQ(served, (std::map<std::string, int>{{"chat 200", 3}, {"completed", 3}}))
      << tally(served) << "; the device left: " << tally(left);
}

// One IPv6 host fills its network's sixteen places in the queue from four
// addresses of its /64, keyless, each address taking all it is granted: a
// colleague on another address of that /64, a machine of another network, a
// key and root's keyless program on the server's own loopback are each
// answered beside it.
TEST(JobSharesServer, OneHostOnFourAddressesOfItsNetworkLeavesOthersTheirPlaces) {
  const std::vector<std::string> host{"2001:db8:5:1::11", "2001:db8:5:1::12", "2001:db8:5:1::13", "2001:db8:5:1::14"};
  const std::string colleague = "2001:db8:5:1::77";
  const std::string other = "192.168.80.5";
  std::vector<std::string> machines = host;
  machines.insert(machines.end(), {colleague, other});
  SharesOnALan lan(machines, [](Settings&) {}, 1);
  if (!lan.ready()) GTEST_SKIP() << "network namespaces are unavailable here (needs root)";
  lan.server().scenario(R"({"chunks":2,"chunk_interval_ms":500})");
  lan.start();
  std::map<std::string, int> filled;
  for (const std::string& address : host) {
    const auto [accepted, refused] = fill_places([&] { return lan.call(address, "POST", "/api/v1/jobs", background); });
    filled[address] = accepted;
    EXPECT_EQ(refused.kind(), "429 QUEUE_FULL") << address;
  }
  int in_all = 0;
  for (const auto& [address, accepted] : filled) in_all += accepted;
  EXPECT_LE(in_all, 16) << "the network's part: " << ::testing::PrintToString(filled);
  std::map<std::string, int> chats;
  for (int i = 0; i < 2; ++i) {
    ++chats["colleague " + lan.call(colleague, "POST", "/v1/chat/completions", chat).kind()];
    ++chats["other network " + lan.call(other, "POST", "/v1/chat/completions", chat).kind()];
    ++chats["key " + lan.call("127.0.0.1", "POST", "/v1/chat/completions", chat, lan.server().key(0)).kind()];
    ++chats["root " + lan.call("127.0.0.1", "POST", "/v1/chat/completions", chat).kind()];
  }
  EXPECT_EQ(chats, (std::map<std::string, int>{
                       {"colleague 200", 2}, {"key 200", 2}, {"other network 200", 2}, {"root 200", 2}}))
      << tally(chats) << "; the host filled " << ::testing::PrintToString(filled);
}

// One keyless device of a LAN on 32 or 245 addresses of the office /24
// submits background jobs round robin, leaving their answers of a megabyte
// unread, again 50 ms after each answer: it holds its network's sixteen
// places in the queue, and asks for each place that frees from addresses
// that never wait as told. A colleague on that /24 that waits as told has
// each of its chats admitted within three tries: its turn holds the next
// place of the network once it came again when told.
TEST(JobSharesServer, ADeviceOnManyAddressesLeavesAColleagueThatWaitsAsToldAdmittedWithinThreeTries) {
  for (const int addresses : {32, 245}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses of one device");
    std::vector<std::string> machines;
    for (int host = 1; host <= addresses; ++host) machines.push_back("192.168.77." + std::to_string(host));
    const std::string colleague = "192.168.77.250";
    machines.push_back(colleague);
    SharesOnALan lan(machines, [](Settings&) {});
    if (!lan.ready()) GTEST_SKIP() << "network namespaces are unavailable here (needs root)";
    lan.server().scenario(R"({"answer":")" + std::string(1'000'000, 'x') + R"(","chunks":10,"chunk_interval_ms":25})");
    lan.start();
    const SharesServer& server = lan.server();
    const std::string host = "Host: " + std::string(SharesOnALan::server_address) + ":" + std::to_string(server.port());
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::map<std::string, int> device_answers;
    int next = 0;
    std::thread device = lan.in_namespace([&] {
      const std::string& from = machines[static_cast<std::size_t>(next++ % addresses)];
      RawClient client(from.c_str(), SharesOnALan::server_address, server.port());
      const Answer answer =
          SharesServer::answer_on(client, server.request("POST", "/api/v1/jobs", {}, background, {host}));
      {
        std::lock_guard lock(mutex);
        ++device_answers[answer.kind()];
      }
      std::this_thread::sleep_for(50ms);
      return !done;
    });
    // Until the device holds its network's places and is refused more.
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard lock(mutex);
        if (device_answers["429 QUEUE_FULL"] >= 20) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::map<int, int> tries;
    std::string refusals;
    for (int i = 0; i < 3; ++i) {
      const AsToldTries asked =
          ask_as_told([&] { return lan.call(colleague, "POST", "/v1/chat/completions", chat); }, 200);
      ++tries[asked.tries];
      if (asked.tries > 3 || !asked.admitted) refusals += asked.refusals;
    }
    done = true;
    device.join();
    int within_three = 0;
    for (const auto& [count, chats] : tries) within_three += count <= 3 ? chats : 0;
    EXPECT_EQ(within_three, 3) << ::testing::PrintToString(tries) << "; refused " << refusals << "; the device got "
                               << tally(device_answers);
  }
}

}  // namespace
}  // namespace tavrin::testing
