// Translated Responses requests as the engine receives them: jobs submitted
// and run by the worker against the stand-in engine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/inference/reasoning_state.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/jobs/job_worker.hpp"
#include "ai-server/tests/json_support.hpp"

using namespace tavrin;
using namespace tavrin::server;
using namespace std::chrono_literals;

namespace {

using tavrin::testing::inference_client;
using tavrin::testing::messages_of;
using tavrin::testing::parse_json;

class ResponsesAtTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { fixture.run(run_job_worker(fixture.state, JobWorkerTimes{50ms, 25ms})); });
  }
  void TearDown() override {
    // Cancel has to come before the join, which would otherwise wait on a worker that was never
    // told to stop. The join must also happen before the fixture is destroyed, since the worker
    // uses its state and destroying a joinable std::thread terminates the process.
    fixture.state.shutdown.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Submits the body as a Responses job, waits for its end and returns the
  // chat body the stand-in received for it.
  json::Value engine_body_of(std::string_view body) {
    Submission submission;
    submission.api = "responses";
    submission.request = parse_json(body);
    const HttpRequest headers = tavrin::testing::make_request("POST", "/v1/responses");
    auto acceptance = fixture.run(submit_job(fixture.state, headers, inference_client, submission));
    EXPECT_TRUE(acceptance) << (acceptance ? "" : acceptance.error().code);
    // EXPECT_TRUE records the failure but carries on, so this return keeps the error case from
    // being dereferenced below. The caller then compares against a null value.
    if (!acceptance) return {};
    const std::string id(acceptance->at("id").as_string());
    // Running out of time is not reported here; the loop just ends, and the request count below
    // fails if nothing reached the engine.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner block frees the mutex before the sleep so the worker can update the job, and
        // the job pointer is used only while the lock is held. A job that isn't found counts as
        // not finished.
        std::lock_guard lock(fixture.state.shared->mutex);
        const Job* job = find_job(fixture.state.shared->value.jobs, id);
        if (job && !job_is_active(job->metadata.status)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const auto requests = fixture.requests("/v1/chat/completions");
    // The recorded requests accumulate over a test, so a new one must raise the count: after one
    // call seen_ is 1, and the next needs at least 2. Without this check, a job that never reached
    // the engine would return the previous job's body.
    EXPECT_GT(requests.size(), seen_);
    if (requests.size() <= seen_) return {};
    seen_ = requests.size();
    return parse_json(requests.back().at("body").as_string());
  }

  tavrin::testing::EngineFixture fixture;

 private:
  std::thread thread_;
  std::size_t seen_ = 0;
};

TEST_F(ResponsesAtTheEngine, TranslatedRequestsArriveWithoutTheEcho) {
  const json::Value plain = engine_body_of(R"({"model":"m1","store":false,"instructions":"S","input":"hi"})");
  // Comparing the compact text pins key order and rejects extra fields, so a leftover
  // _tavrin_responses or store would fail. The stream and max_tokens values appear although the
  // request sets neither.
  EXPECT_EQ(json::write_compact(plain),
            R"({"model":"m1","messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}],)"
            R"("stream":false,"max_tokens":1024})");

  // Adjacent function calls must merge into one assistant message with null content, while each
  // output becomes its own tool message, matched by call_id.
  const json::Value calls = engine_body_of(R"({"model":"m1","store":false,"input":[{"role":"user","content":"u"},
      {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
      {"type":"function_call","call_id":"c2","name":"g","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":"1"},
      {"type":"function_call_output","call_id":"c2","output":"2"}]})");
  EXPECT_EQ(messages_of(calls),
            R"([{"role":"user","content":"u"},{"role":"assistant","content":null,"tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"1"},{"role":"tool","tool_call_id":"c2","content":"2"}])");

  // The file data is base64: aGk= decodes to "hi", which arrives as text between the attachment
  // markers.
  const json::Value file = engine_body_of(R"({"model":"m1","store":false,"input":[{"role":"user","content":[
      {"type":"input_file","filename":"a.txt","file_data":"aGk="}]}]})");
  EXPECT_EQ(messages_of(file),
            R"([{"role":"user","content":[{"type":"text","text":"[Attached file \"a.txt\"]\nhi\n[End attached file]"}]}])");
}

TEST_F(ResponsesAtTheEngine, RestoredReasoningReachesTheEngine) {
  // The earlier turn's messages, as its own translation digested them.
  Submission first;
  first.api = "responses";
  first.request = parse_json(R"({"model":"m1","store":false,"input":"hi"})");
  // Translating the first turn directly yields the owner, fingerprint and prefix that the sealed
  // state below has to carry.
  const auto echo_source = fixture.state.engine_services->translate_responses_request(fixture.state, inference_client, first.request);
  ASSERT_TRUE(echo_source);
  const json::Value& echo = echo_source->at("_tavrin_responses");
  const std::string call =
      R"({"type":"function_call","id":"fc_j_0","call_id":"call_a","name":"f","arguments":"{}","status":"completed"})";
  // The text "because" appears in the follow-up request only inside the sealed token, so finding
  // it in the engine's body shows that the state was opened and its assistant message used.
  json::Object state{{"id", "rs_j"},
                     {"created_at", fixture.state.clock()},
                     {"owner", echo.at("owner")},
                     {"fingerprint", echo.at("fingerprint")},
                     {"prefix", echo.at("prefix")},
                     {"assistant", parse_json(R"({"role":"assistant","content":"","tool_calls":[{"id":"call_a","type":"function",)"
                                         R"("function":{"name":"f","arguments":"{}"}}],"reasoning_content":"because"})")},
                     {"items", json::Array{parse_json(call)}}};
  const std::string token = seal_reasoning_state(*fixture.state.reasoning_key, state).value();
  const std::string reasoning =
      R"({"type":"reasoning","id":"rs_j","summary":[],"encrypted_content":")" + token + R"(","status":"completed"})";
  const std::string output = R"({"type":"function_call_output","call_id":"call_a","output":"A"})";
  const std::string restored =
      R"([{"role":"user","content":"hi"},{"role":"assistant","content":"","tool_calls":[{"id":"call_a","type":"function",)"
      R"("function":{"name":"f","arguments":"{}"}}],"reasoning_content":"because"},)"
      R"({"role":"tool","tool_call_id":"call_a","content":"A"}])";
  // The reasoning item may come before or after its call; both orders must give the same messages,
  // with the call appearing once.
  for (const std::string& order : {reasoning + "," + call, call + "," + reasoning}) {
    const json::Value body = engine_body_of(R"({"model":"m1","store":false,"input":[{"role":"user","content":"hi"},)" +
                                            order + "," + output + "]}");
    EXPECT_EQ(messages_of(body), restored) << order.substr(0, 30);
  }
}

}  // namespace
