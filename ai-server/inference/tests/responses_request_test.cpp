/*
 * Checks how a Responses API request, or an input token request, becomes the chat request that the
 * engine path takes, and which error code and member name a refused one gives. A test parses a
 * JSON body, translates it against a fixture state with model "m1" and compares the result, often
 * as compact text, so that member order counts too. The translated request carries an extra
 * member, _tavrin_responses, with the owner, fingerprint and prefix hash of the turn. The carried
 * reasoning tests seal those three into a token, send it back with the next turn and expect the
 * earlier assistant message to be restored. They share one state and one settable clock, so a
 * sealed turn must be built from the same Translation that later opens it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai-core/inference/responses_item_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/inference/reasoning_state.hpp"
#include "ai-server/inference/responses_request.hpp"
#include "ai-server/tests/json_support.hpp"

using namespace tavrin;
using namespace tavrin::server;

namespace {

using tavrin::testing::inference_client;
using tavrin::testing::messages_of;
using tavrin::testing::parse_json;

// Has the same scope as the default caller, whose owner shows as "key:k1" below, so a token
// refused to this one is refused for its subject alone.
const Auth other_client{.subject = "key:k2", .scopes = {"inference"}, .authenticated = true};
// Authenticated but not by a client key, so its echo says verified_key false, and both medium
// effort and carried reasoning are refused to it.
const Auth admin_caller{.subject = "administrator", .admin = true, .authenticated = true};

// Only the error code, for tests where the member at fault does not matter; "OK" stands for any
// success.
std::string code(const Result<json::Value>& result) { return result ? "OK" : result.error().code; }

// The code and, after a space, the member it names.
std::string refusal(const Result<json::Value>& result) {
  // An error without a param gives the code with no trailing space: an unknown model is just
  // "MODEL_NOT_INSTALLED", while a bad stream is "INVALID_PARAMETER stream".
  if (result) return "OK";
  return result.error().code + (result.error().param ? " " + *result.error().param : "");
}

// A real shared state over a fixture data directory holding model "m1",
// with a clock the test sets.
struct Translation {
  // The clock reads `now` through `this` at each call, so a test moves time by changing the
  // member. For the same reason a Translation must stay where it was built: a copied or moved one
  // would leave the clock pointing at the old object.
  Translation() {
    fixture.state.clock = [this] { return now; };
  }
  // Parses the body first, so a case can only test JSON that is well formed; what is wrong with it
  // must be wrong for the translation.
  Result<json::Value> translate(std::string_view body, const Auth& auth = inference_client) {
    return translate_responses_request(fixture.state, auth, parse_json(body));
  }
  // The model's capability document as a later capability lookup gives it.
  void offer_reasoning(std::string_view document) {
    // Works on a copy of the services and puts the new pointer into the state at the end. The
    // other hooks keep their fixture behaviour, and a holder of the old pointer sees no change.
    auto services = std::make_shared<EngineServices>(*fixture.state.engine_services);
    // The document is parsed once and captured by value, so the lambda does not depend on the
    // caller's text after this method returns.
    services->build_effective_capabilities = [knowledge = parse_json(document)](const SharedData&, const InferenceTarget&) {
      return knowledge;
    };
    fixture.state.engine_services = services;
    // The installed offers belong to the shared data, which is changed only with its mutex held;
    // the lock lasts to the end of the method.
    std::lock_guard lock(fixture.state.shared->mutex);
    for (Offer& offer : fixture.state.shared->value.installed)
      if (offer.id == "m1") offer.distribution = "keldo-files";
  }

  tavrin::testing::EngineFixture fixture;
  // In seconds: the expiry tests add 1799 and 1800 to it. It is fixed, so that a token's age
  // depends on the test alone and not on how long it runs.
  std::uint64_t now = 1'700'000'000;
};

TEST(ResponsesTranslation, PlainRequestBecomesAChatRequestWithItsEcho) {
  Translation t;
  const auto chat = t.translate(R"({"model":"m1","store":false,"instructions":"S","input":"hi"})");
  ASSERT_TRUE(chat) << code(chat);
  // A reference into the translated request, so `chat` has to outlive it.
  const json::Value& echo = chat->at("_tavrin_responses");
  const std::string messages = R"([{"role":"system","content":"S"},{"role":"user","content":"hi"}])";
  // The prefix is worked out here on its own, as the SHA-256 of the compact messages text, which
  // pins down what is hashed: the system message made from the instructions and the user message,
  // in that order. The fingerprint is taken from the answer itself, so only its place is checked
  // here and its length below.
  EXPECT_EQ(json::write_compact(*chat),
            R"({"model":"m1","messages":)" + messages + R"(,"stream":false,"_tavrin_responses":{"owner":"key:k1",)" +
                R"("verified_key":true,"fingerprint":")" + std::string(echo.at("fingerprint").as_string()) +
                R"(","prefix":")" + sha256_hex(messages) +
                R"(","config":{"model":"m1","store":false,"instructions":"S"},"auto_context":true}})");
  EXPECT_EQ(echo.at("fingerprint").as_string().size(), 64u);
  // An administrator is not a client key.
  EXPECT_EQ(t.translate(R"({"model":"m1","store":false,"input":"hi"})", admin_caller)
                ->at("_tavrin_responses")
                .at("verified_key"),
            json::Value(false));
}

TEST(ResponsesTranslation, SettingsInTheChatRequestsOrder) {
  Translation t;
  // Without this document the model offers no effort, and "high" would end the test with
  // UNSUPPORTED_REASONING_EFFORT.
  t.offer_reasoning(R"({"state":"supported","efforts":["high","medium"],"continuity":true})");
  // The members stand in a scrambled order on purpose: the chat request must come out in its own
  // fixed order whatever the client's was. The empty include, the null previous_response_id and
  // the client_metadata are accepted and leave no trace in the chat request.
  const auto chat = t.translate(
      R"({"tool_choice":{"type":"function","name":"f"},"input":"hi","model":"m1","store":false,"include":[],)"
      R"("previous_response_id":null,"context_window":4096,"reasoning":{"effort":"high","context":"current_turn"},)"
      R"("text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}},)"
      R"("tools":[{"type":"function","name":"f","description":"d","parameters":{"type":"object"},"strict":false}],)"
      R"("max_output_tokens":64,"top_p":0.5,"temperature":0,"parallel_tool_calls":false,"stream":true,)"
      R"("client_metadata":{"x":1}})",
      admin_caller);
  ASSERT_TRUE(chat) << code(chat);
  json::Object object = chat->as_object();
  // Copied out before the erase below destroys the original. The echo is checked apart from the
  // chat members, so that the long text that follows holds only what came from the request's
  // settings.
  const json::Value echo = object["_tavrin_responses"];
  // Boost.JSON's erase moves the last member into the gap. The text compared next keeps its order
  // only because this member is itself the last one.
  object.erase("_tavrin_responses");
  EXPECT_EQ(json::write_compact(object),
            R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"context_window":4096,)"
            R"("temperature":0,"top_p":0.5,"parallel_tool_calls":false,"max_completion_tokens":64,)"
            R"("reasoning_effort":"high",)"
            R"("response_format":{"type":"json_schema","json_schema":{"strict":true,"name":"out","schema":{"type":"object"}}},)"
            R"("tools":[{"type":"function","function":{"strict":false,"name":"f","description":"d","parameters":{"type":"object"}}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"f"}}})");
  // The body without its null members, then without its five members, each
  // gap filled by the body's last member.
  std::vector<std::string> keys;
  for (const auto& entry : echo.at("config").as_object()) keys.emplace_back(entry.key());
  // Traced on the body above: stream stands where input was, temperature where include was, and
  // parallel_tool_calls where context_window was once the null previous_response_id is gone.
  // client_metadata was at the end and leaves no gap. A change in the order of the removals
  // changes this list though the same members remain.
  EXPECT_EQ(keys, (std::vector<std::string>{"tool_choice", "stream", "model", "store", "temperature",
                                            "parallel_tool_calls", "reasoning", "text", "tools",
                                            "max_output_tokens", "top_p"}));
  // The request names a context window of 4096, so the context is not sized automatically; without
  // one the flag is true.
  EXPECT_EQ(echo.at("auto_context"), json::Value(false));
}

// A tool that gives no strict, or null, is strict when strict mode takes its
// schema, as the AI SDK's and LangChain's tools expect; the engine and the
// echo of the tools both say which; an explicit one stays as it is.
TEST(ResponsesTranslation, AToolWithoutStrictIsStrictWhenItsSchemaAllows) {
  Translation t;
  // Strict mode takes this schema: it requires each of its properties and forbids additional ones.
  const std::string closed =
      R"({"type":"object","properties":{"c":{"type":"string"}},"required":["c"],"additionalProperties":false})";
  // Differs from the closed schema only in lacking additionalProperties false, and that alone
  // turns the default from strict to not strict.
  const std::string open = R"({"type":"object","properties":{"c":{"type":"string"}},"required":["c"]})";
  const struct {
    const char* name;
    // Both texts follow the tool's name and carry no comma at their ends; the loop puts them
    // between the name and the closing brace.
    std::string given;    // the tool's members after its name
    std::string settled;  // as the echo and the engine have them
  } cases[] = {
      {"no strict, a closed schema", R"("parameters":)" + closed, R"("parameters":)" + closed + R"(,"strict":true)"},
      {"no strict, an open schema", R"("parameters":)" + open, R"("parameters":)" + open + R"(,"strict":false)"},
      {"null strict, in its place", R"("strict":null,"parameters":)" + closed,
       R"("strict":true,"parameters":)" + closed},
      {"no strict, no parameters", R"("description":"d")", R"("description":"d","strict":false)"},
      {"strict false kept", R"("parameters":)" + closed + R"(,"strict":false)",
       R"("parameters":)" + closed + R"(,"strict":false)"},
      {"strict true kept", R"("parameters":)" + open + R"(,"strict":true)",
       R"("parameters":)" + open + R"(,"strict":true)"},
  };
  for (const auto& c : cases) {
    // The tool is otherwise the same each time, so a difference between cases can come only from
    // its parameters and strict members.
    const auto chat = t.translate(R"({"model":"m1","store":false,"input":"hi","tools":[{"type":"function","name":"f",)" +
                                  c.given + "}]}");
    ASSERT_TRUE(chat) << c.name << ": " << refusal(chat);
    // Compared as text because the position matters: a missing strict is added at the end, a null
    // one is replaced where it stands, and an explicit one stays untouched even when it is true
    // over the open schema.
    EXPECT_EQ(json::write_compact(chat->at("_tavrin_responses").at("config").at("tools")),
              R"([{"type":"function","name":"f",)" + c.settled + "}]")
        << c.name;
    // Members in any order: the function takes the tool's last one first.
    EXPECT_EQ(chat->at("tools").at(0).at("function"), parse_json(R"({"name":"f",)" + c.settled + "}")) << c.name;
  }
}

TEST(ResponsesTranslation, InputItemsBecomeMessages) {
  Translation t;
  // The calls carry no message of their own. The two that follow each other are gathered into one
  // assistant message, apart from the assistant text before them, and the outputs come back in the
  // opposite order to the calls, which is allowed as long as each call has its output.
  const auto chat = t.translate(R"({"model":"m1","store":false,"input":[
      {"role":"developer","content":[{"type":"input_text","text":"d"}]},
      {"type":"message","role":"user","id":"u1","status":"completed","content":[
        {"type":"input_text","text":"look"},
        {"type":"input_file","filename":"a.txt","file_data":"aGk="}]},
      {"role":"assistant","content":[{"type":"output_text","text":"ok","annotations":[],"logprobs":[]}]},
      {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
      {"type":"function_call","id":"fc_1","call_id":"c2","name":"g","arguments":"{\"a\":1}","status":"completed"},
      {"type":"function_call_output","call_id":"c2","output":"two"},
      {"type":"function_call_output","call_id":"c1","output":"one"}]})");
  ASSERT_TRUE(chat) << code(chat);
  // The developer role turns into system. The file's data "aGk=" is base64 for "hi" and arrives as
  // a text part between markers that name the file. A call is known by its call_id, so the second
  // one is "c2" to the engine and its item id "fc_1" is dropped. The outputs keep the client's
  // order, c2 before c1.
  EXPECT_EQ(messages_of(*chat),
            R"([{"role":"system","content":[{"type":"text","text":"d"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"text","text":"[Attached file \"a.txt\"]\nhi\n[End attached file]"}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"ok"}]},)"
            R"({"role":"assistant","content":null,"tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{\"a\":1}"}}]},)"
            R"({"role":"tool","tool_call_id":"c2","content":"two"},{"role":"tool","tool_call_id":"c1","content":"one"}])");
}

TEST(ResponsesTranslation, Refusals) {
  Translation t;
  const std::string file = R"({"type":"input_file","filename":"a.txt","file_data":"aGk="})";
  // Nine copies of a file that is fine by itself. The refusal names content[8], the ninth part
  // counted from zero, so the first eight got past the limit.
  std::string nine_files;
  for (int i = 0; i < 9; ++i) nine_files += (i ? "," : "") + file;
  // Each of the 1025 items is a valid user message, so the refusal is for their number; that is
  // why it names the whole input and no single item.
  std::string items_1025;
  // The conversion to std::string is needed here: both operands of the plus would otherwise be
  // character pointers, which C++ cannot add.
  for (int i = 0; i < 1025; ++i) items_1025 += std::string(i ? "," : "") + R"({"role":"user","content":"x"})";
  const std::string base = R"("model":"m1","store":false)";
  // Wraps the members under test with a valid model and store false, so that neither of those can
  // be the reason for the refusal. Cases about the model or store themselves write out the whole
  // body.
  const auto with = [&](std::string_view rest) { return "{" + base + "," + std::string(rest) + "}"; };
  // The code, and the member it names.
  const struct {
    // Some bodies are wrong in two ways and fix which check comes first. With model 7 and an empty
    // input the answer is INVALID_MODEL, so the model is checked before the input. Some others are
    // nearly right: a context_window of 4096.0 is refused although it is a whole number, because
    // it is not written as an integer.
    std::string body;
    // Paths count from zero and go down to the member at fault, such as
    // input[0].content[0].detail. Errors found in the translated chat request carry the name the
    // client used, so a bad max_completion_tokens is reported as max_output_tokens.
    const char* refusal;
  } cases[] = {
      {"[]", "INVALID_REQUEST"},
      {R"({"model":"m1","store":true,"input":"hi"})", "RESPONSES_STORE_FALSE_REQUIRED store"},
      {R"({"model":"m1","input":"hi","top_k":40})", "UNSUPPORTED_PARAMETER top_k"},
      {R"({"model":"m1","input":"hi","n":1})", "UNSUPPORTED_PARAMETER n"},
      {R"({"model":"m1","input":"hi","service_tier":"flex"})", "UNSUPPORTED_PARAMETER service_tier"},
      {with(R"("input":"hi","previous_response_id":"resp_1")"), "UNSUPPORTED_PREVIOUS_RESPONSE_ID previous_response_id"},
      {with(R"("input":"hi","include":["file_search_call.results"])"), "UNSUPPORTED_INCLUDE include"},
      {with(R"("input":"hi","stream":"true")"), "INVALID_PARAMETER stream"},
      {with(R"("input":"hi","reasoning":[])"), "INVALID_REQUEST reasoning"},
      {with(R"("input":"hi","reasoning":{"effort":null,"budget":1})"), "UNSUPPORTED_PARAMETER reasoning.budget"},
      {with(R"("input":"hi","reasoning":{"context":"full"})"), "UNSUPPORTED_REASONING_PARAMETER reasoning.context"},
      {with(R"("input":"hi","reasoning":{"summary":"auto"})"), "UNSUPPORTED_REASONING_PARAMETER reasoning.summary"},
      {with(R"("input":"hi","text":{"format":{"type":"json_object","name":"x"}})"),
       "UNSUPPORTED_PARAMETER text.format.name"},
      {with(R"("input":"hi","text":{"format":{"name":"x"}})"), "INVALID_RESPONSE_FORMAT text.format.type"},
      {with(R"("input":"hi","text":{"format":{"type":"json_schema","name":"x","schema":{},"strict":1}})"),
       "INVALID_RESPONSE_FORMAT text.format.strict"},
      {with(R"("input":"hi","tools":{})"), "INVALID_TOOLS tools"},
      {with(R"("input":"hi","tools":[{"type":"web_search","strict":true}])"), "UNSUPPORTED_TOOL tools[0].type"},
      {with(R"("input":"hi","tools":[{"type":"function","name":"f","parameters":{"type":"object"},"strict":"yes"}])"),
       "EXPLICIT_TOOL_STRICT_REQUIRED tools[0].strict"},
      {with(R"("input":"hi","tool_choice":{"type":"custom","name":"f"})"), "INVALID_TOOL_CHOICE tool_choice.type"},
      {R"({"model":7,"store":false,"input":[]})", "INVALID_MODEL model"},
      {with(R"("input":"hi","context_window":4096.0)"), "INVALID_CONTEXT_WINDOW context_window"},
      {with(R"("input":"hi","context_window":511)"), "INVALID_CONTEXT_WINDOW context_window"},
      {R"({"model":"nope","store":false,"input":"hi"})", "MODEL_NOT_INSTALLED"},
      {with(R"("input":"hi","instructions":1)"), "INVALID_INPUT instructions"},
      {with(R"("input":[])"), "INVALID_INPUT input"},
      {with(R"("input":null)"), "INVALID_INPUT input"},
      {with(R"("input":[)" + items_1025 + "]"), "INVALID_INPUT input"},
      {with(R"("input":[{"type":"file_search_call"}])"), "UNSUPPORTED_INPUT_ITEM input[0]"},
      {with(R"("input":["hi"])"), "INVALID_REQUEST input[0]"},
      {with(R"("input":[{"role":"user","content":"u"},{"role":"tool","content":"x"}])"), "INVALID_INPUT input[1].role"},
      {with(R"("input":[{"role":"user","content":[]}])"), "INVALID_INPUT input[0].content"},
      {with(R"("input":[{"role":"user","content":[{"type":"output_text","text":"x"}]}])"),
       "UNSUPPORTED_INPUT_CONTENT input[0].content[0]"},
      {with(R"("input":[{"role":"assistant","content":[{"type":"input_text","text":"x"}]}])"),
       "UNSUPPORTED_INPUT_CONTENT input[0].content[0]"},
      {with(R"("input":[{"role":"system","content":[{"type":"input_image","image_url":"x"}]}])"),
       "UNSUPPORTED_INPUT_CONTENT input[0].content[0]"},
      {with(R"("input":[{"role":"assistant","content":[{"type":"output_text","text":"x","logprobs":[{}]}]}])"),
       "UNSUPPORTED_LOGPROBS input[0].content[0].logprobs"},
      {with(R"("input":[{"role":"assistant","content":[{"type":"output_text","text":"x","annotations":[1]}]}])"),
       "UNSUPPORTED_ANNOTATIONS input[0].content[0].annotations"},
      {with(R"("input":[{"role":"user","content":[{"type":"input_image","image_url":"x","detail":"high"}]}])"),
       "UNSUPPORTED_IMAGE_DETAIL input[0].content[0].detail"},
      {with(R"("input":[{"role":"user","content":[{"type":"input_text","text":"x","cache_control":{}}]}])"),
       "UNSUPPORTED_PARAMETER input[0].content[0].cache_control"},
      {with(R"("input":[{"role":"user","content":[)" + nine_files + "]}]"), "INPUT_FILE_LIMIT input[0].content[8]"},
      {with(R"("input":[{"type":"function_call","call_id":"c","name":"f","arguments":{}}])"),
       "INVALID_INPUT input[0].arguments"},
      {with(R"("input":[{"role":"user","content":"u"},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}])"),
       "MISSING_TOOL_OUTPUT input"},
      {with(R"("input":[{"type":"function_call_output","call_id":"c","output":"o"}])"), "INVALID_TOOL_SEQUENCE input"},
      // The chat validator sees the translated request, named as the request names it.
      {with(R"("input":"hi","temperature":"warm")"), "INVALID_PARAMETER temperature"},
      {with(R"("input":"hi","max_output_tokens":0)"), "INVALID_PARAMETER max_output_tokens"},
      {with(R"("input":[{"role":"user","content":[{"type":"input_image","image_url":"https://x/y.png"}]}])"),
       "REMOTE_IMAGE_NOT_ALLOWED input"},
      // A model without reasoning knowledge offers no effort.
      {with(R"("input":"hi","reasoning":{"effort":"high"})"), "UNSUPPORTED_REASONING_EFFORT"},
  };
  // The body is cut to 160 characters in the failure message, since the one with 1025 items runs
  // to about 30,000.
  for (const auto& c : cases) EXPECT_EQ(refusal(t.translate(c.body)), c.refusal) << c.body.substr(0, 160);
}

// What the OpenAI API takes as absent, or as asking nothing of a server that
// keeps nothing, is taken: the default calls of the common clients.
TEST(ResponsesTranslation, AbsentAndHarmlessMembersAreTaken) {
  Translation t;
  // These bodies must give the very same chat request. A member that is null counts as left out,
  // and the caching, metadata and user members are dropped without an error. The service tier
  // "auto" passes here, while "flex" is refused above.
  const std::string taken[] = {
      R"({"model":"m1","input":"hi"})",
      R"({"model":"m1","store":null,"input":"hi","include":null,"text":null,"tools":null,"tool_choice":null,)"
      R"("reasoning":null,"temperature":null,"top_p":null,"max_output_tokens":null,"parallel_tool_calls":null,)"
      R"("previous_response_id":null,"instructions":null,"stream":null,"context_window":null})",
      R"({"model":"m1","store":false,"input":"hi","text":{"format":null}})",
      R"({"model":"m1","input":[{"type":"message","role":"user","content":"hi","id":null,"status":null}]})",
      R"({"model":"m1","input":"hi","user":"u1","safety_identifier":"s1","prompt_cache_key":"k","metadata":{"a":"b"},)"
      R"("service_tier":"auto"})",
  };
  for (const std::string& body : taken) {
    const auto chat = t.translate(body);
    ASSERT_TRUE(chat) << refusal(chat) << " " << body;
    json::Object object = chat->as_object();
    object.erase("_tavrin_responses");
    // The stream member is present even when the client sent none or null: it becomes an explicit
    // false.
    EXPECT_EQ(json::write_compact(object), R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":false})")
        << body;
    // Absent, so the context is sized to the request.
    EXPECT_EQ(chat->at("_tavrin_responses").at("auto_context"), json::Value(true)) << body;
  }
  // A client's own items back, as its stream helper built them.
  EXPECT_EQ(refusal(t.translate(
                R"({"model":"m1","input":[{"role":"user","content":[{"type":"input_text","text":"hi","annotations":null}]},)"
                R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}","parsed_arguments":null},)"
                R"({"type":"function_call_output","call_id":"c1","output":"o"}]})")),
            "OK");
  const auto stored = t.translate(R"({"model":"m1","store":true,"input":"hi"})");
  // Ends the test on an unexpected success, since the next line reads the error, which a
  // successful result does not have.
  ASSERT_FALSE(stored);
  // The whole body is compared, as clients see it: the message repeats the code and the member
  // before the explanation, and param names the member again for programs.
  EXPECT_EQ(api_error_body(stored.error()),
            R"({"error":{"code":"RESPONSES_STORE_FALSE_REQUIRED","message":"RESPONSES_STORE_FALSE_REQUIRED: store: )"
            R"(this server keeps no responses; send store false or leave it out","type":"invalid_request_error",)"
            R"("param":"store"}})");
}

TEST(ResponsesTranslation, MediumEffortOnlyFromAClientKey) {
  Translation t;
  t.offer_reasoning(R"({"state":"supported","efforts":["high","medium"],"continuity":true})");
  // The model offers medium here, so the administrator's refusal comes from the caller and not
  // from the model. High is open to both callers, and low, which the document does not list, is
  // refused even to a client key.
  const std::string medium = R"({"model":"m1","store":false,"input":"hi","reasoning":{"effort":"medium"}})";
  EXPECT_EQ(code(t.translate(medium, admin_caller)), "REASONING_CLIENT_KEY_REQUIRED");
  EXPECT_EQ(code(t.translate(medium, inference_client)), "OK");
  EXPECT_EQ(code(t.translate(R"({"model":"m1","store":false,"input":"hi","reasoning":{"effort":"high"}})",
                             admin_caller)),
            "OK");
  EXPECT_EQ(code(t.translate(R"({"model":"m1","store":false,"input":"hi","reasoning":{"effort":"low"}})")),
            "UNSUPPORTED_REASONING_EFFORT");
}

TEST(ResponsesTranslation, InputTokenRequestsAreNarrowedFirst) {
  Translation t;
  // The truncation member belongs to the count request only. "disabled" is accepted and taken out
  // before the common translation, so it does not show up in the config, while store false is
  // there although the client did not send it.
  const auto chat = translate_input_tokens_request(
      t.fixture.state, inference_client, parse_json(R"({"model":"m1","truncation":"disabled","input":"hi"})"));
  ASSERT_TRUE(chat) << code(chat);
  EXPECT_EQ(json::write_compact(chat->at("_tavrin_responses").at("config")),
            R"({"model":"m1","store":false})");
  // A count takes fewer members than an answer: stream is refused here even when false. The last
  // case passes the narrowing and fails in the common translation, with the same code an answer
  // would give.
  for (const auto& [body, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"({"model":"m1","input":"hi","truncation":"auto"})", "UNSUPPORTED_TRUNCATION"},
           {R"({"model":"m1","input":"hi","stream":false})", "UNSUPPORTED_PARAMETER"},
           {R"({"model":"m1","input":[]})", "INVALID_INPUT"}})
    EXPECT_EQ(code(translate_input_tokens_request(t.fixture.state, inference_client, parse_json(body))), expected) << body;
}

// ---------------------------------------------------------------- carried reasoning

// The earlier turn: "S", "hi", and an answer of two tool calls with reasoning,
// sealed as the answer's builder seals it.
struct SealedTurn {
  // Runs the first turn through the real translation and copies its echo into the sealed state, so
  // the token fits this Translation's caller, model and history. Expectations are used instead of
  // assertions because GoogleTest's fatal ones cannot stand in a constructor.
  explicit SealedTurn(Translation& t) {
    const auto first = t.translate(R"({"model":"m1","store":false,"instructions":"S","input":"hi"})");
    EXPECT_TRUE(first) << code(first);
    const json::Value& echo = first->at("_tavrin_responses");
    json::Object sealed;
    sealed["id"] = "rs_job1";
    // The token's age is counted from here: after 1799 seconds it still opens, after 1800 it has
    // expired.
    sealed["created_at"] = t.now;
    // These three tie the token to its turn, and RefusedTokensAndHistories breaks them one by one.
    // Another owner gives INVALID_REASONING_STATE, another fingerprint
    // REASONING_STATE_INCOMPATIBLE, and another prefix, such as one from other instructions,
    // REASONING_HISTORY_MISMATCH.
    sealed["owner"] = echo.at("owner");
    sealed["fingerprint"] = echo.at("fingerprint");
    sealed["prefix"] = echo.at("prefix");
    // The message that goes back to the engine word for word. Only here does the reasoning text
    // stand readable; the client sees it only inside the sealed token.
    sealed["assistant"] = parse_json(
        R"({"role":"assistant","content":null,"tool_calls":[)"
        R"({"id":"call_a","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}},)"
        R"({"id":"call_b","type":"function","function":{"name":"g","arguments":"{}"}}],"reasoning_content":"think"})");
    // The calls as the client received them, in order, against which the next request's calls are
    // held. The member initializers run before this constructor's body, so `calls` is already
    // filled.
    sealed["items"] = json::Array{parse_json(calls[0]), parse_json(calls[1])};
    // Sealed with the state's own key. Replacing that key, as the last step of
    // RefusedTokensAndHistories does, makes the token unreadable.
    token = seal_reasoning_state(*t.fixture.state.reasoning_key, sealed).value();
  }

  // The default id is the one sealed above. Another id with the same token is taken as a mismatch
  // of the history.
  std::string reasoning(std::string_view id = "rs_job1") const {
    return R"({"type":"reasoning","id":")" + std::string(id) + R"(","summary":[],"encrypted_content":")" + token +
           R"(","status":"completed"})";
  }
  // The request of the next turn; the items stand in the order given.
  static std::string request(const std::vector<std::string>& items, std::string_view instructions = "S") {
    // The first user message "hi" and the default instructions "S" repeat the sealed turn, so the
    // messages before the answer hash to the sealed prefix. Passing "T" as the instructions breaks
    // just that.
    std::string input;
    for (const std::string& item : items) input += (input.empty() ? "" : ",") + item;
    return R"({"model":"m1","store":false,"instructions":")" + std::string(instructions) +
           R"(","input":[{"role":"user","content":"hi"},)" + input + "]}";
  }

  // The ids and arguments agree with the tool calls of the sealed assistant message; when one side
  // is changed the other has to follow.
  const std::string calls[2] = {
      R"({"type":"function_call","id":"fc_job1_0","call_id":"call_a","name":"f","arguments":"{\"q\":1}","status":"completed"})",
      R"({"type":"function_call","id":"fc_job1_1","call_id":"call_b","name":"g","arguments":"{}","status":"completed"})"};
  const std::string outputs[2] = {R"({"type":"function_call_output","call_id":"call_a","output":"A"})",
                                  R"({"type":"function_call_output","call_id":"call_b","output":"B"})"};
  std::string token;
};

// The expected history in full: the sealed assistant message stands between the user's message and
// the two tool outputs, with its reasoning_content. It is compared as text, so the order of its
// members counts.
const char* restored_messages =
    R"([{"role":"system","content":"S"},{"role":"user","content":"hi"},)"
    R"({"role":"assistant","content":null,"tool_calls":[)"
    R"({"id":"call_a","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}},)"
    R"({"id":"call_b","type":"function","function":{"name":"g","arguments":"{}"}}],"reasoning_content":"think"},)"
    R"({"role":"tool","tool_call_id":"call_a","content":"A"},{"role":"tool","tool_call_id":"call_b","content":"B"}])";

TEST(ResponsesReasoning, RestoresTheTurnInEitherOrder) {
  Translation t;
  const SealedTurn turn(t);
  // An answer sent whole lists the reasoning before the calls and a streamed one lists it after
  // them. A client may send back either list as it got it, and both must give the same messages.
  const std::string whole_answer_order =
      turn.request({turn.reasoning(), turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1]});
  const std::string streamed_order =
      turn.request({turn.calls[0], turn.calls[1], turn.reasoning(), turn.outputs[0], turn.outputs[1]});
  for (const std::string& body : {whole_answer_order, streamed_order}) {
    const auto chat = t.translate(body);
    ASSERT_TRUE(chat) << code(chat);
    // The stored request keeps the reasoning that the validator did not see.
    EXPECT_EQ(messages_of(*chat), restored_messages);
  }
  // A call after the restored message starts a message of its own.
  const auto more = t.translate(turn.request(
      {turn.reasoning(), turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1],
       R"({"type":"function_call","call_id":"call_c","name":"f","arguments":"{}"})",
       R"({"type":"function_call_output","call_id":"call_c","output":"C"})"}));
  ASSERT_TRUE(more) << code(more);
  // Seven messages: system, user, the restored assistant, two tool outputs, then a new assistant
  // message for call_c and its output. Index 5 is that new message, and its single call shows that
  // call_c was not added to the restored one.
  EXPECT_EQ(more->at("messages").as_array().size(), 7u);
  EXPECT_EQ(more->at("messages").as_array()[5].at("tool_calls").as_array().size(), 1u);
  // 1799 seconds on it still opens.
  t.now += 1799;
  // One second short of the limit; the next test finds the token expired at 1800.
  EXPECT_EQ(code(t.translate(whole_answer_order)), "OK");
}

TEST(ResponsesReasoning, RefusedTokensAndHistories) {
  Translation t;
  const SealedTurn turn(t);
  std::string changed = turn.token;
  // Picks a letter that differs from the one in place, so the token is changed whatever it held
  // there.
  changed[40] = changed[40] == 'A' ? 'B' : 'A';
  // Writes the reasoning item by hand so that a case can put in another token; the rest of the
  // request is the good one, leaving the token as the only cause of a refusal.
  const auto with_token = [&](const std::string& token) {
    return SealedTurn::request({R"({"type":"reasoning","id":"rs_job1","summary":[],"encrypted_content":")" + token +
                                    R"("})",
                                turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1]});
  };
  const std::string good = turn.request({turn.reasoning(), turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1]});
  const struct {
    const char* name;
    std::string body;
    Auth auth;
    // A changed token and one of another client key give the same code, while the administrator is
    // told that a client key is needed. In the last case the quoted "x" of three characters is
    // replaced by a bare 7, which makes the token a JSON number and the input itself invalid.
    std::string code;
  } cases[] = {
      {"a changed character", with_token(changed), inference_client, "INVALID_REASONING_STATE"},
      {"another client key", good, other_client, "INVALID_REASONING_STATE"},
      {"the administrator", good, admin_caller, "REASONING_CLIENT_KEY_REQUIRED"},
      {"the calls reordered", turn.request({turn.reasoning(), turn.calls[1], turn.calls[0], turn.outputs[0], turn.outputs[1]}),
       inference_client, "REASONING_HISTORY_MISMATCH"},
      {"the calls reordered, streamed order",
       turn.request({turn.calls[1], turn.calls[0], turn.reasoning(), turn.outputs[0], turn.outputs[1]}), inference_client,
       "REASONING_HISTORY_MISMATCH"},
      {"other instructions",
       SealedTurn::request({turn.reasoning(), turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1]}, "T"),
       inference_client, "REASONING_HISTORY_MISMATCH"},
      {"another item id", turn.request({turn.reasoning("rs_job2"), turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1]}),
       inference_client, "REASONING_HISTORY_MISMATCH"},
      {"a call missing", turn.request({turn.reasoning(), turn.calls[0]}), inference_client, "REASONING_HISTORY_MISMATCH"},
      {"a later user turn",
       turn.request({turn.reasoning(), turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1],
                     R"({"role":"user","content":"next"})"}),
       inference_client, "REASONING_CURRENT_TURN_ONLY"},
      {"no summary",
       turn.request({R"({"type":"reasoning","id":"rs_job1","encrypted_content":")" + turn.token + R"("})",
                     turn.calls[0], turn.calls[1], turn.outputs[0], turn.outputs[1]}),
       inference_client, "UNSUPPORTED_REASONING_SUMMARY"},
      {"a token that is not text", with_token("x").replace(with_token("x").find("\"x\""), 3, "7"), inference_client,
       "INVALID_INPUT"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(t.translate(c.body, c.auth)), c.code) << c.name;

  t.now += 1800;
  EXPECT_EQ(code(t.translate(good)), "REASONING_STATE_EXPIRED");
  // Takes the clock back, or the checks that follow would meet the expiry first.
  t.now -= 1800;
  {
    // The model's profile changed since the turn was sealed.
    std::lock_guard lock(t.fixture.state.shared->mutex);
    // The profile changes the model's fingerprint, which the token holds from the time before. The
    // block ends the lock before the next translation.
    t.fixture.state.shared->value.profiles["m1"] = t.fixture.profile("cpu", 4096);
  }
  const auto incompatible = t.translate(good);
  ASSERT_FALSE(incompatible);
  // The reasoning item is the second of the input, after the user's "hi", hence input[1].
  EXPECT_EQ(refusal(incompatible), "REASONING_STATE_INCOMPATIBLE input[1]");
  EXPECT_EQ(incompatible.error().status, 409);
  {
    std::lock_guard lock(t.fixture.state.shared->mutex);
    // Without the profile the fingerprint is the sealed one again, and the same token opens below:
    // a refusal does not use a token up.
    t.fixture.state.shared->value.profiles.erase("m1");
  }
  EXPECT_EQ(code(t.translate(good)), "OK");
  // A restart makes a new key: the old token no longer opens.
  t.fixture.state.reasoning_key = reasoning_state_key();
  EXPECT_EQ(code(t.translate(good)), "INVALID_REASONING_STATE");
}

}  // namespace
