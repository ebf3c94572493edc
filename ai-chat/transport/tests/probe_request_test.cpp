/*
 * Runs the probe request against a scripted HTTP peer and checks what was sent as well as what
 * came back. SetUp() scripts a working server, and a test replaces single replies to provoke a
 * refusal. Each probe() call builds a new client and drives the coroutine to its end. The peer
 * keeps its record of requests across calls, so later checks look at the last request or at the
 * growth in number.
 */
#include "ai-chat/transport/probe_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "ai-chat/transport/tests/async_run.hpp"
#include "test-support/scripted_peer.hpp"

namespace {

using namespace tavrin;
using chat::testing::run_async;
using test_support::answer;

// `output` is inserted as raw JSON while `status` is put in quotes: "failed" and "[]" give
// {"status":"failed","output":[]}.
std::string final_response(const std::string& status, const std::string& output) {
  return R"({"status":")" + status + R"(","output":)" + output + "}";
}

// The reasoning item must be skipped and the two text parts joined without a separator, which
// gives "Probe.".
const std::string two_parts =
    R"([{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"Pro"},{"type":"output_text","text":"be."}]}])";

// GoogleTest makes a new fixture for every test, so the peer's record starts empty and the first
// test can expect exact totals.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.on("/api/v1/capabilities", answer(200, R"({"inference_models":{"path":"/api/v1/inference/models"}})"));
    // Three kinds of model: "m" accepts the effort "none", "plain" says nothing about reasoning or
    // readiness, and "cold" declares itself not ready.
    peer_.on("/api/v1/inference/models",
             answer(200, R"({"data":[{"id":"m","can_submit":true,"reasoning":{"efforts":["none"]}},)"
                         R"({"id":"plain"},{"id":"cold","can_submit":false}]})"));
    peer_.on("/v1/models", answer(200, R"({"data":[{"id":"m"},{"id":"plain"},{"id":"cold"}]})"));
    peer_.on("/v1/responses/input_tokens", answer(200, R"({"input_tokens":7})"));
    peer_.on("/v1/responses", answer(200, final_response("completed", two_parts)));
  }
  chat::ChatResult<json::Value> probe(const std::string& model, const std::string& text = "Say hi",
                                      const std::string& key = "probe-key") {
    chat::ConnectionInfo connection{"6b1d2c3e-4f50-4a61-8b72-93a4b5c6d7e8", peer_.url(), !key.empty(), false};
    auto client = chat::build_server_client(connection, key, {}).value();
    // The local `client` handle keeps the object alive while the coroutine uses it by reference;
    // run_async() returns only when the work is done.
    return run_async(io_, chat::run_probe_request(*client, model, text));
  }
  boost::asio::io_context io_;
  test_support::ScriptedPeer peer_;
};

TEST_F(ProbeTest, CountsThenAsksOnceWithTheKeyAndAnswersTheText) {
  auto reply = probe("m");
  ASSERT_TRUE(reply) << reply.error().code;
  // Compared as text, so the order of the members counts too.
  EXPECT_EQ(json::write_compact(*reply), R"({"text":"Probe.","status":"completed","input_tokens":7,"model":"m"})");
  const auto counted = peer_.requests_for("/v1/responses/input_tokens");
  const auto answered = peer_.requests_for("/v1/responses");
  ASSERT_EQ(counted.size(), 1u);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(counted[0].body, R"({"model":"m","input":"Say hi","reasoning":{"effort":"none"}})");
  EXPECT_EQ(answered[0].body,
            R"({"model":"m","input":"Say hi","reasoning":{"effort":"none"},"max_output_tokens":64,"store":false,"stream":false})");
  // Covers all requests received so far, not just the two above. It has to run before the probe
  // without a key further down, whose requests carry no such header.
  for (const auto& request : peer_.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer probe-key") << request.target;
    EXPECT_FALSE(request.header("cookie")) << request.target;
  }
  // A model without "none" among its efforts is asked without reasoning.
  ASSERT_TRUE(probe("plain"));
  // The requests for "m" are still on record, so only the last one belongs to this probe.
  EXPECT_EQ(peer_.requests_for("/v1/responses/input_tokens").back().body, R"({"model":"plain","input":"Say hi"})");
  // Without a key (whose name the server takes for the application) both requests name this program.
  ASSERT_TRUE(probe("plain", "Say hi", ""));
  EXPECT_EQ(peer_.requests_for("/v1/responses/input_tokens").back().body,
            R"({"model":"plain","input":"Say hi","client_metadata":{"application":"Tavrin AI Chat"}})");
  EXPECT_EQ(peer_.requests_for("/v1/responses").back().body,
            R"({"model":"plain","input":"Say hi","client_metadata":{"application":"Tavrin AI Chat"},)"
            R"("max_output_tokens":64,"store":false,"stream":false})");
}

TEST_F(ProbeTest, EndsAtTheFirstRefusal) {
  // An empty `count` or `answer` stands for the normal reply. `counts` and `answers` are the
  // numbers of new requests expected on the two paths: a zero count gives 1 and 0, because the
  // refused count must stop the probe before it asks for an answer.
  const struct {
    const char* name;
    std::string model;
    std::string count;
    std::string answer;
    const char* code;  // null: answered
    const char* status;
    std::size_t counts;
    std::size_t answers;
  } cases[] = {
      {"not ready", "cold", "", "", "MODEL_NOT_READY", nullptr, 0, 0},
      {"not listed", "absent", "", "", "MODEL_NOT_AVAILABLE", nullptr, 0, 0},
      {"zero count", "m", R"({"input_tokens":0})", "", "INVALID_SERVER_RESPONSE", nullptr, 1, 0},
      {"no count", "m", R"({"tokens":3})", "", "INVALID_SERVER_RESPONSE", nullptr, 1, 0},
      {"failed", "m", "", final_response("failed", two_parts), "GENERATION_FAILED", nullptr, 1, 1},
      {"no status", "m", "", R"({"output":[]})", "GENERATION_FAILED", nullptr, 1, 1},
      {"a tool call", "m", "", final_response("completed", R"([{"type":"function_call"}])"),
       "UNSUPPORTED_RESPONSE_OUTPUT", nullptr, 1, 1},
      {"incomplete", "m", "", final_response("incomplete", two_parts), nullptr, "incomplete", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both replies are set for every case, so that none is left over from the case before.
    peer_.on("/v1/responses/input_tokens", answer(200, c.count.empty() ? R"({"input_tokens":7})" : c.count));
    peer_.on("/v1/responses", answer(200, c.answer.empty() ? final_response("completed", two_parts) : c.answer));
    // Totals before this case, subtracted below to get its own requests.
    const auto counts = peer_.requests_for("/v1/responses/input_tokens").size();
    const auto answers = peer_.requests_for("/v1/responses").size();
    auto reply = probe(c.model);
    if (c.code) {
      // A failed ASSERT leaves the whole test, so the remaining cases do not run; a failed EXPECT
      // lets them go on.
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), chat::new_chat_error(c.code));
    } else {
      ASSERT_TRUE(reply) << reply.error().code;
      // An incomplete response still counts as answered: its text comes back and the status tells
      // the difference.
      EXPECT_EQ(reply->at("status"), c.status);
      EXPECT_EQ(reply->at("text"), "Probe.");
    }
    EXPECT_EQ(peer_.requests_for("/v1/responses/input_tokens").size() - counts, c.counts);
    EXPECT_EQ(peer_.requests_for("/v1/responses").size() - answers, c.answers);
  }
  // A server error passes through with its status.
  peer_.on("/v1/responses", answer(503, R"({"error":{"code":"SERVER_UPDATING"}})"));
  // The count reply left by the last case is the normal one, so the probe gets as far as the 503.
  // Code and status are compared together.
  EXPECT_EQ(probe("m").error(), (chat::ChatError{"SERVER_UPDATING", 503}));
}

}  // namespace
