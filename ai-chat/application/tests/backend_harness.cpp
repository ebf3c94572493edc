/*
 * Runs a real backend against a scripted HTTP peer for the chat tests. SetUp starts the peer and
 * two threads on one io_context; a test then scripts replies, calls open_backend and sends
 * operations with op, which blocks the test thread until the coroutine on those threads answers.
 * Events are kept with their arrival time in events_, guarded by events_mutex_, where
 * wait_for_terminal and events_of find them. TearDown closes the backend while the threads still
 * run, since its turns need them to end.
 */
#include "ai-chat/application/tests/backend_harness.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "ai-server/tests/server_process.hpp"

namespace tavrin::chat::testing {

using test_support::answer;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;

// Writes a server-sent event stream: a created event, one event for each delta and a final one.
// Sequence numbers run on from 0, so two deltas get 1 and 2 and the final event 3. An empty
// final_type leaves the stream without its end, and final_text can be set apart from the joined
// deltas to make the two disagree.
std::string responses_stream(const std::vector<std::string>& deltas, const std::string& final_type,
                             std::optional<std::string> final_text) {
  std::string text;
  int sequence = 0;
  std::string joined;
  text += "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":" +
          std::to_string(sequence++) + "}\n\n";
  for (const auto& delta : deltas) {
    json::Object event{{"type", "response.output_text.delta"}, {"sequence_number", sequence++}, {"delta", delta}};
    text += "data: " + json::write_compact(json::Value(event)) + "\n\n";
    joined += delta;
  }
  if (final_type.empty()) return text;
  const std::string status = final_type == "response.incomplete" ? "incomplete" : "completed";
  json::Object response{{"status", status},
                        {"output", json::Array{json::Object{
                                       {"type", "message"},
                                       {"content", json::Array{json::Object{{"type", "output_text"},
                                                                            {"text", final_text.value_or(joined)}}}}}}}};
  json::Object event{{"type", final_type}, {"sequence_number", sequence++}, {"response", response}};
  text += "data: " + json::write_compact(json::Value(event)) + "\n\n";
  return text;
}

void BackendHarness::SetUp() {
  data_ = ::tavrin::testing::temp_folder("chat-backend") / "data";
  // Keeps run() from returning while nothing is queued, so the threads last until work_ is reset.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  peer_ = std::make_unique<test_support::ScriptedPeer>();
}

void BackendHarness::TearDown() {
  // Turns are told to stop first, so that close_backend does not wait for them to run their
  // course.
  if (backend_) cancel_all_turns(*backend_);
  peer_.reset();
  close_backend();
  work_.reset();
  for (auto& thread : threads_) thread.join();
  std::filesystem::remove_all(data_);
}

void BackendHarness::script_default_server(bool streaming) {
  std::string capabilities =
      R"({"inference_models":{"path":"/api/v1/inference/models"},)"
      R"("attachments":{"text":{"state":"supported","formats":[{"category":"text","extensions":["md","txt"],"mime_type":"text/markdown"}]}})";
  if (streaming) capabilities += R"(,"responses":{"streaming":"incremental_output_events"})";
  capabilities += "}";
  peer_->on("/api/v1/capabilities", answer(200, capabilities));
  peer_->on("/api/v1/inference/models",
            answer(200, R"({"data":[{"id":"m","can_submit":true,"attachments":{"images":"supported","text":"supported"},)"
                        R"("reasoning":{"efforts":["low","none"]}},{"id":"busy","can_submit":false}]})"));
  peer_->on("/v1/models", answer(200, R"({"object":"list","data":[{"id":"m"},{"id":"busy"}]})"));
  peer_->on("/v1/responses/input_tokens", answer(200, R"({"object":"response.input_tokens","input_tokens":12})"));
  const std::string stream = responses_stream({"Hel", "lo", " wor", "ld"});
  const std::string whole =
      R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hello world"}]}]})";
  peer_->on("/v1/responses", [stream, whole](const ScriptedRequest& request, ScriptedReply& reply) {
    if (request.body.find("\"stream\":true") == std::string::npos) {
      reply.head(200, {{"Content-Type", "application/json"}}, whole.size());
      reply.send(whole);
      return;
    }
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    // One event at a time, a little apart, so that the throttle has work.
    std::size_t start = 0;
    while (start < stream.size()) {
      // The two characters added keep the blank line that ends an event. responses_stream closes
      // its events that way, so find succeeds for each piece.
      const auto end = stream.find("\n\n", start) + 2;
      if (!reply.send(std::string_view(stream).substr(start, end - start))) return;
      reply.pause(std::chrono::milliseconds(50));
      start = end;
    }
  });
}

void BackendHarness::open_backend() {
  BackendOptions options;
  options.vault = other_vault_ ? other_vault_ : std::shared_ptr<platform::CredentialVault>(vault_);
  options.limits = limits_;
  options.transport = transport_;
  auto sink = [this](const json::Value& event) {
    std::lock_guard lock(events_mutex_);
    events_.push_back({std::chrono::steady_clock::now(), event});
    events_changed_.notify_all();
  };
  auto created = boost::asio::co_spawn(io_, create_backend(io_.get_executor(), data_, sink, options),
                                       boost::asio::use_future)
                     .get();
  // A failed assertion returns from this function alone; the caller goes on with backend_ not set.
  ASSERT_TRUE(created) << created.error().code;
  backend_ = *created;
}

void BackendHarness::close_backend() {
  if (!backend_) return;
  // Turns hold the backend; wait for them to let go.
  for (int i = 0; i < 500; ++i) {
    {
      // Locked afresh on each pass, so a turn can take the mutex to erase its entry. 500 passes of
      // 10 ms give it about 5 seconds.
      std::lock_guard lock(backend_->turns_mutex);
      if (backend_->turns.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Watches for the backend's destruction without keeping it alive; other holders may outlast the
  // reset below.
  std::weak_ptr<Backend> weak = backend_;
  backend_.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The last holder may still be closing the store on another thread: the
  // instance lock is free once it has.
  const int lock = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  // Opened without O_CREAT: with no lock file there is nothing to wait for.
  if (lock < 0) return;
  for (int i = 0; i < 500 && ::flock(lock, LOCK_EX | LOCK_NB) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(lock);
}

ChatResult<json::Value> BackendHarness::op(const std::string& request_json) {
  auto request = json::parse_value(request_json);
  EXPECT_TRUE(request) << request_json;
  return boost::asio::co_spawn(io_, run_application_op(backend_, std::move(*request)), boost::asio::use_future).get();
}

json::Value BackendHarness::connect(const std::string& key, bool remember) {
  json::Object test{{"op", "test_connection"}, {"url", peer_->url()}};
  // An empty key leaves the member out, which tests a connection without a key.
  if (!key.empty()) test["key"] = key;
  auto tested = op(json::write_compact(json::Value(test)));
  EXPECT_TRUE(tested) << tested.error().code;
  if (!tested) return nullptr;
  json::Object save{{"op", "save_connection"}, {"ticket", tested->at("ticket")}, {"remember", remember}};
  auto saved = op(json::write_compact(json::Value(save)));
  EXPECT_TRUE(saved) << saved.error().code;
  return saved ? *saved : json::Value(nullptr);
}

std::string BackendHarness::new_chat(const std::string& model) {
  auto chat = op(R"({"op":"new_chat","model":")" + model + "\"}");
  EXPECT_TRUE(chat) << chat.error().code;
  return chat ? std::string(chat->at("id").as_string()) : std::string();
}

// Returns the chat's next terminal message not yet taken by an earlier call, waiting up to 60
// seconds. An event that arrived before the call counts too, as the predicate runs before the
// first wait.
json::Value BackendHarness::wait_for_terminal(const std::string& chat_id) {
  std::unique_lock lock(events_mutex_);
  json::Value found;
  std::size_t& taken = terminals_taken_[chat_id];
  const bool seen = events_changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    std::size_t count = 0;
    for (const auto& seen_event : events_) {
      const auto& event = seen_event.event.as_object();
      if (!event.contains("terminal") || event.at("message").at("chat_id").as_string() != chat_id) continue;
      // On a second call taken is 1: the first terminal raises count to 1 and is passed over, the
      // second matches.
      if (count++ == taken) {
        found = event.at("message");
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(seen) << "no terminal event";
  // A timeout does not advance the count, so a later call looks for the same terminal.
  if (seen) ++taken;
  return found;
}

std::vector<json::Value> BackendHarness::messages_of(const std::string& chat_id) {
  auto detail = op(R"({"op":"detail","chat_id":")" + chat_id + "\"}");
  EXPECT_TRUE(detail);
  std::vector<json::Value> messages;
  if (detail)
    for (const auto& message : detail->at("messages").as_array()) messages.push_back(message);
  return messages;
}

std::vector<SeenEvent> BackendHarness::events_of(const std::string& chat_id) {
  std::lock_guard lock(events_mutex_);
  std::vector<SeenEvent> found;
  for (const auto& seen : events_)
    if (seen.event.at("message").at("chat_id").as_string() == chat_id) found.push_back(seen);
  return found;
}

void expect_paced_progress_then_one_terminal(const std::vector<SeenEvent>& events) {
  using namespace std::chrono_literals;
  std::size_t terminals = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i].event.as_object();
    if (event.contains("terminal")) {
      ++terminals;
      EXPECT_EQ(i, events.size() - 1);
    } else if (i > 1) {
      // Event 0 reports waiting and event 1 the first delta, which is saved without delay, so gaps
      // are checked from event 2 on. The terminal is exempt because it follows the end of the
      // answer at once.
      EXPECT_EQ(event.at("message").at("status"), "responding");
      // With deltas 50 ms apart, a gap under 80 ms would mean that a delta was emitted without
      // throttling.
      EXPECT_GE(events[i].at - events[i - 1].at, 80ms);
    }
  }
  EXPECT_EQ(terminals, 1u);
}

}  // namespace tavrin::chat::testing
