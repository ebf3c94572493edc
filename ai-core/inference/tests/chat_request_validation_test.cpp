/*
 * Pins which chat requests validate_chat_request accepts, which error code and member it reports
 * for the others, and what normalize_chat_request makes of a request beforehand. The fixtures are
 * JSON texts put together by small helpers, so a row shows little more than the members it is
 * about. The code tables go through run, the member names through verdict_of, and the
 * normalization table through normalized, which validates what normalization gives back. Where a
 * row holds two faults, its expected code also fixes which check comes first.
 */
#include <gtest/gtest.h>

#include <string>

#include "ai-core/inference/request.hpp"

namespace tavrin {
namespace {

// One row of a table that run walks. The request is an owned string because the helpers return
// temporaries that would be gone before run reads them.
struct Case {
  const char* name;
  std::string request;
  std::string expected;  // empty: accepted
};

// Spliced as raw JSON into the fixtures, with no spaces, so that a request built from it can also
// stand as the expected compact text in the normalization table.
const std::string user_message = R"({"role":"user","content":"hi"})";

// A valid request with further members appended.
std::string with(std::string_view members) {
  // `members` is raw JSON text without outer braces or a leading comma. `"seed":1` gives
  // `{"model":"m","messages":[...],"seed":1}`, so the added members stand last. Nothing stops a
  // caller from adding a faulty member, which is how most refusals here are made.
  std::string text = R"({"model":"m","messages":[)" + user_message + "]";
  // The comma is written only when something follows it; otherwise `with("")` would end in a
  // trailing comma and not parse.
  if (!members.empty()) text += "," + std::string(members);
  return text + "}";
}

// A valid request whose only message is `message`.
std::string with_message(std::string_view message) {
  // The text goes in unchecked, so a row can also pass something that is not an object, such as
  // the bare string `"hi"`.
  return R"({"model":"m","messages":[)" + std::string(message) + "]}";
}

// Separators stand only between items: three times `"x"` gives `"x","x","x"`, ready to go between
// the brackets of an array, and a count of 0 gives an empty text.
std::string repeated(std::string_view item, std::size_t count, std::string_view separator = ",") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += separator;
    out += item;
  }
  return out;
}

// A schema whose innermost value stands `levels` below the root.
std::string nested_schema(std::size_t levels) {
  // For 3 levels the loop runs twice and the text becomes `{"a":{"a":{"a":1}}}`: one brace from
  // this line, two from the loop, and three to close. `levels` must be at least 1, since for 0 the
  // opening brace would have no partner.
  std::string text = "{";
  for (std::size_t i = 1; i < levels; ++i) text += R"("a":{)";
  text += R"("a":1)";
  text += std::string(levels, '}');
  return text;
}

// `extra` lands inside the "function" object right after the name, so it has to bring its own
// leading comma: `,"strict":true` gives
// `{"type":"function","function":{"name":"f","strict":true}}`. A member meant for the outer tool
// object can't be added this way, and the row for it spells out the whole tool.
std::string tool(std::string_view name, std::string_view extra = "") {
  return R"({"type":"function","function":{"name":")" + std::string(name) + "\"" + std::string(extra) + "}}";
}

// Tools named f0, f1, ...
std::string numbered_tools(int count) {
  // The names must differ, because a repeated name is refused with the same INVALID_TOOLS as a
  // list that is too long. With equal names the row of 128 tools would fail, and the row of 129
  // would pass for the wrong reason.
  std::string tools;
  for (int i = 0; i < count; ++i) {
    if (i) tools += ",";
    tools += tool("f" + std::to_string(i));
  }
  return tools;
}

// Validates each row as it stands, without normalizing it first, so members that normalization
// would drop or rewrite reach the validator here.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The body reader: deep enough for a schema 65 levels down.
    auto request = json::parse_value(c.request);
    // A fixture that does not parse ends run at once, since the next line dereferences the result;
    // the rows after it are then not checked. The EXPECT checks below let the loop go on, so one
    // run can report several wrong verdicts.
    ASSERT_TRUE(request) << c.name << ": fixture does not parse";
    const auto verdict = validate_chat_request(*request);
    // Acceptance is turned into the empty text, so a single comparison covers both outcomes: a row
    // that expects a refusal fails if the request is accepted, and the other way round.
    const std::string code = verdict ? "" : verdict.error().code;
    EXPECT_EQ(code, c.expected) << c.name;
    if (!verdict) {
      // The validator's own message is the bare code. The member at fault is kept apart in
      // `param`, and only the answer built from the error joins the two.
      EXPECT_EQ(verdict.error().message, verdict.error().code) << c.name;
    }
  }
}

// Many rows carry two faults to fix the order of the checks. An unknown key, a bad context window
// and bad template kwargs each win over the model; after the model come the messages, then the
// parameters, then the tools, then the response format. For example, `{"context_window":100}` also
// lacks a model, yet the context window is what gets reported.
TEST(ChatRequestValidation, CheckOrderAndTopLevelKeys) {
  // The row with the accepted keys leaves out `max_tokens` and `chat_template_kwargs`, because
  // they conflict with `max_completion_tokens` and `reasoning_effort`. It needs `stream` true for
  // its `stream_options`, and a tool for its `tool_choice`. A new key added to that row has to
  // respect such pairs.
  run({
      {"a valid minimal request", with(""), ""},
      {"not an object", "[]", "INVALID_REQUEST"},
      {"the empty object", "{}", "INVALID_MODEL"},
      {"only a model", R"({"model":"m"})", "INVALID_MESSAGES"},
      {"empty messages", R"({"model":"m","messages":[]})", "INVALID_MESSAGES"},
      {"null messages count as absent", R"({"model":"m","messages":null})", "INVALID_MESSAGES"},
      {"null model", R"({"model":null,"messages":[{"role":"user","content":"x"}]})", "INVALID_MODEL"},
      {"unknown key comes before a bad model", R"({"model":"a b","n":2})", "UNSUPPORTED_PARAMETER"},
      {"context window comes before the model", R"({"context_window":100})", "INVALID_CONTEXT_WINDOW"},
      {"template kwargs come before the model", R"({"chat_template_kwargs":{"x":true}})",
       "INVALID_CHAT_TEMPLATE_KWARGS"},
      {"internal responses member", with(R"("_tavrin_responses":{})"), "UNSUPPORTED_PARAMETER"},
      {"client_metadata is taken out before", with(R"("client_metadata":{})"), "UNSUPPORTED_PARAMETER"},
      {"user", with(R"("user":"u")"), "UNSUPPORTED_PARAMETER"},
      {"logprobs", with(R"("logprobs":true)"), "UNSUPPORTED_PARAMETER"},
      {"every accepted key at once",
       with(R"("stream":true,"stream_options":{"include_usage":true},"temperature":1,"top_p":0.5,)"
            R"("presence_penalty":0,"frequency_penalty":0,"max_completion_tokens":10,"seed":1,"stop":"x",)"
            R"("tools":[)" + tool("f") + R"(],"tool_choice":"auto","parallel_tool_calls":false,)"
            R"("response_format":{"type":"json_object"},"reasoning_effort":"low","context_window":4096)"),
       ""},
      {"messages checked before parameters", R"({"model":"m","messages":[1],"temperature":9})", "INVALID_MESSAGES"},
      {"parameters before tools", with(R"("tools":[],"stop":"")"), "INVALID_STOP"},
      {"tools before response format", with(R"("tools":[],"response_format":1)"), "INVALID_TOOLS"},
  });
}

// The dots need care: "." and ".." are refused although a dot is an allowed character, while "..."
// passes, so the rule is about those two whole names and not about names made of dots.
TEST(ChatRequestValidation, Model) {
  // Exactly at the limit. The row for 129 bytes puts one more `a` between this name and the
  // closing quote, so the two rows differ by a single byte.
  const std::string long_name(128, 'a');
  run({
      {"letters digits dot underscore hyphen", R"({"model":"Qwen3-8B_q4.gguf","messages":[)" + user_message + "]}",
       ""},
      {"128 bytes", R"({"model":")" + long_name + R"(","messages":[)" + user_message + "]}", ""},
      {"129 bytes", R"({"model":")" + long_name + R"(a","messages":[)" + user_message + "]}", "INVALID_MODEL"},
      {"a single dot", R"({"model":".","messages":[)" + user_message + "]}", "INVALID_MODEL"},
      {"two dots", R"({"model":"..","messages":[)" + user_message + "]}", "INVALID_MODEL"},
      {"three dots are a name", R"({"model":"...","messages":[)" + user_message + "]}", ""},
      {"a space", R"({"model":"a b","messages":[)" + user_message + "]}", "INVALID_MODEL"},
      {"a slash", R"({"model":"a/b","messages":[)" + user_message + "]}", "INVALID_MODEL"},
      {"empty", R"({"model":"","messages":[)" + user_message + "]}", "INVALID_MODEL"},
      {"not text", R"({"model":7,"messages":[)" + user_message + "]}", "INVALID_MODEL"},
  });
}

// Covers the shape of the message list, of each message and of its content. A wrong message, role
// or member gives INVALID_MESSAGES, and a wrong content value or part gives INVALID_CONTENT. The
// role "developer" is refused here because the validator does not know it; normalization turns it
// into "system" beforehand.
TEST(ChatRequestValidation, MessagesAndContent) {
  // A complete prefix with nothing after it. It is accepted in a user message, so in the system
  // and assistant rows the role alone causes the refusal.
  const std::string png = "data:image/png;base64,";
  // Builds a message with a single image part and leaves the role and the url open, so a row can
  // vary one of them while the other stays valid.
  auto image = [](std::string_view role, std::string_view url) {
    return R"({"role":")" + std::string(role) + R"(","content":[{"type":"image_url","image_url":{"url":")" +
           std::string(url) + R"("}}]})";
  };
  // Two image codes are told apart: INVALID_IMAGE when `image_url` is not an object or has no url,
  // and REMOTE_IMAGE_NOT_ALLOWED when there is a url text but not of an accepted kind. The second
  // therefore also covers a gif data url, although nothing remote is involved. Missing or null
  // content passes for an assistant only beside a `tool_calls` array, and an empty array is
  // enough.
  run({
      {"1024 messages", R"({"model":"m","messages":[)" + repeated(user_message, 1024) + "]}", ""},
      {"1025 messages", R"({"model":"m","messages":[)" + repeated(user_message, 1025) + "]}", "INVALID_MESSAGES"},
      {"a message carrying reasoning_content",
       with_message(R"({"role":"assistant","content":"x","reasoning_content":"r"})"), "INVALID_MESSAGES"},
      {"name, tool_calls and tool_call_id are not examined",
       with_message(R"({"role":"tool","content":"x","name":1,"tool_calls":"y","tool_call_id":null})"), ""},
      {"unknown role", with_message(R"({"role":"developer","content":"x"})"), "INVALID_MESSAGES"},
      {"no role", with_message(R"({"content":"x"})"), "INVALID_MESSAGES"},
      {"message not an object", with_message(R"("hi")"), "INVALID_MESSAGES"},
      {"empty text content", with_message(R"({"role":"user","content":""})"), ""},
      {"assistant, null content, empty tool_calls", with_message(R"({"role":"assistant","content":null,"tool_calls":[]})"),
       ""},
      {"assistant, no content, tool_calls", with_message(R"({"role":"assistant","tool_calls":[{}]})"), ""},
      {"assistant, null content, no tool_calls", with_message(R"({"role":"assistant","content":null})"),
       "INVALID_CONTENT"},
      {"assistant, null content, tool_calls not an array",
       with_message(R"({"role":"assistant","content":null,"tool_calls":{}})"), "INVALID_CONTENT"},
      {"user, null content", with_message(R"({"role":"user","content":null})"), "INVALID_CONTENT"},
      {"content a number", with_message(R"({"role":"user","content":3})"), "INVALID_CONTENT"},
      {"content an object", with_message(R"({"role":"user","content":{"type":"text","text":"x"}})"),
       "INVALID_CONTENT"},
      {"empty part list", with_message(R"({"role":"user","content":[]})"), "INVALID_CONTENT"},
      {"text part", with_message(R"({"role":"system","content":[{"type":"text","text":"x","extra":1}]})"), ""},
      {"text part without text", with_message(R"({"role":"user","content":[{"type":"text"}]})"), "INVALID_CONTENT"},
      {"part of another type", with_message(R"({"role":"user","content":[{"type":"audio"}]})"), "INVALID_CONTENT"},
      {"part that is not an object", with_message(R"({"role":"user","content":["x"]})"), "INVALID_CONTENT"},
      {"png data url with an empty payload", with_message(image("user", png)), ""},
      {"jpeg", with_message(image("user", "data:image/jpeg;base64,AAAA")), ""},
      {"webp", with_message(image("user", "data:image/webp;name=x;base64,AAAA")), ""},
      {"image in a system message", with_message(image("system", png)), "INVALID_CONTENT"},
      {"image in an assistant message", with_message(image("assistant", png)), "INVALID_CONTENT"},
      {"image_url as a text",
       with_message(R"({"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,"}]})"),
       "INVALID_IMAGE"},
      {"image without url", with_message(R"({"role":"user","content":[{"type":"image_url","image_url":{}}]})"),
       "INVALID_IMAGE"},
      {"gif", with_message(image("user", "data:image/gif;base64,AAAA")), "REMOTE_IMAGE_NOT_ALLOWED"},
      {"no base64 marker", with_message(image("user", "data:image/png;utf8,AAAA")), "REMOTE_IMAGE_NOT_ALLOWED"},
      {"web url", with_message(image("user", "https://example.com/a.png")), "REMOTE_IMAGE_NOT_ALLOWED"},
      {"the later message is checked too",
       R"({"model":"m","messages":[)" + user_message + R"(,{"role":"user","content":null}]})", "INVALID_CONTENT"},
  });
}

// The limits are tested on both sides where a range ends, such as 131072 and 131073 for
// `max_tokens`. Null is refused for `stream` and `temperature`, since at this stage a null member
// still counts as a value; normalization is what removes it.
TEST(ChatRequestValidation, NumericParameters) {
  // Ranged numbers such as `temperature` may be written as integers or with a fraction, but the
  // token limits must be JSON integers: 16.0 and 1e2 are refused although both are whole. The seed
  // spans the signed 64-bit range, so 9223372036854775807 passes and one more does not. Two token
  // limits conflict only once each is valid by itself, which is why 5 beside 0 gives
  // INVALID_PARAMETER.
  run({
      {"stream as a text", with(R"("stream":"true")"), "INVALID_PARAMETER"},
      {"stream null", with(R"("stream":null)"), "INVALID_PARAMETER"},
      {"temperature integer 2", with(R"("temperature":2)"), ""},
      {"temperature 0", with(R"("temperature":0.0)"), ""},
      {"temperature 2.0001", with(R"("temperature":2.0001)"), "INVALID_PARAMETER"},
      {"temperature negative", with(R"("temperature":-0.1)"), "INVALID_PARAMETER"},
      {"temperature null", with(R"("temperature":null)"), "INVALID_PARAMETER"},
      {"top_p 1", with(R"("top_p":1)"), ""},
      {"top_p 1.5", with(R"("top_p":1.5)"), "INVALID_PARAMETER"},
      {"presence_penalty -2", with(R"("presence_penalty":-2)"), ""},
      {"presence_penalty -2.5", with(R"("presence_penalty":-2.5)"), "INVALID_PARAMETER"},
      {"frequency_penalty 2.5", with(R"("frequency_penalty":2.5)"), "INVALID_PARAMETER"},
      {"max_tokens 1", with(R"("max_tokens":1)"), ""},
      {"max_tokens 131072", with(R"("max_tokens":131072)"), ""},
      {"max_tokens 0", with(R"("max_tokens":0)"), "INVALID_PARAMETER"},
      {"max_tokens 131073", with(R"("max_tokens":131073)"), "INVALID_PARAMETER"},
      {"max_tokens floating 16.0", with(R"("max_tokens":16.0)"), "INVALID_PARAMETER"},
      {"max_tokens negative", with(R"("max_tokens":-5)"), "INVALID_PARAMETER"},
      {"max_completion_tokens 1e2", with(R"("max_completion_tokens":1e2)"), "INVALID_PARAMETER"},
      {"both limits", with(R"("max_tokens":5,"max_completion_tokens":5)"), "CONFLICTING_PARAMETERS"},
      {"a bad limit comes before the conflict", with(R"("max_tokens":5,"max_completion_tokens":0)"),
       "INVALID_PARAMETER"},
      {"context_window 512", with(R"("context_window":512)"), ""},
      {"context_window 262144", with(R"("context_window":262144)"), ""},
      {"context_window 511", with(R"("context_window":511)"), "INVALID_CONTEXT_WINDOW"},
      {"context_window 262145", with(R"("context_window":262145)"), "INVALID_CONTEXT_WINDOW"},
      {"context_window floating 4096.0", with(R"("context_window":4096.0)"), "INVALID_CONTEXT_WINDOW"},
      {"seed -1", with(R"("seed":-1)"), ""},
      {"seed lowest", with(R"("seed":-9223372036854775808)"), ""},
      {"seed highest", with(R"("seed":9223372036854775807)"), ""},
      {"seed beyond", with(R"("seed":9223372036854775808)"), "INVALID_PARAMETER"},
      {"seed 1.5", with(R"("seed":1.5)"), "INVALID_PARAMETER"},
      {"parallel_tool_calls as 1", with(R"("parallel_tool_calls":1)"), "INVALID_PARAMETER"},
  });
}

// Besides single values, this covers members that depend on one another: `stream_options` needs
// `stream` to be true, so both false and absent are refused, and `reasoning_effort` can't stand
// beside `chat_template_kwargs`.
TEST(ChatRequestValidation, StopStreamOptionsAndReasoning) {
  // An empty stop text is refused alone and inside a list, as is an empty list. The row of 16
  // stops repeats the same text, so it also shows that duplicates are allowed. The conflict with
  // `reasoning_effort` depends on the presence of the kwargs, not on what they hold: an empty
  // object is enough. Effort words are case-sensitive, so "none" passes and "NONE" does not.
  run({
      {"stop text", with(R"("stop":"x")"), ""},
      {"stop empty text", with(R"("stop":"")"), "INVALID_STOP"},
      {"stop empty array", with(R"("stop":[])"), "INVALID_STOP"},
      {"stop of 256 bytes", with(R"("stop":")" + std::string(256, 'x') + "\""), ""},
      {"stop of 257 bytes", with(R"("stop":")" + std::string(257, 'x') + "\""), "INVALID_STOP"},
      {"16 stops", with(R"("stop":[)" + repeated(R"("x")", 16) + "]"), ""},
      {"17 stops", with(R"("stop":[)" + repeated(R"("x")", 17) + "]"), "INVALID_STOP"},
      {"an empty stop in the array", with(R"("stop":["x",""])"), "INVALID_STOP"},
      {"stop number", with(R"("stop":1)"), "INVALID_STOP"},
      {"stream_options empty with stream true", with(R"("stream":true,"stream_options":{})"), ""},
      {"stream_options with stream false", with(R"("stream":false,"stream_options":{})"), "INVALID_STREAM_OPTIONS"},
      {"stream_options without stream", with(R"("stream_options":{"include_usage":true})"), "INVALID_STREAM_OPTIONS"},
      {"include_usage of 1", with(R"("stream":true,"stream_options":{"include_usage":1})"), "INVALID_STREAM_OPTIONS"},
      {"another stream option", with(R"("stream":true,"stream_options":{"continuous":true})"),
       "INVALID_STREAM_OPTIONS"},
      {"template kwargs empty", with(R"("chat_template_kwargs":{})"), ""},
      {"enable_thinking false", with(R"("chat_template_kwargs":{"enable_thinking":false})"), ""},
      {"enable_thinking a text", with(R"("chat_template_kwargs":{"enable_thinking":"no"})"),
       "INVALID_CHAT_TEMPLATE_KWARGS"},
      {"template kwargs null", with(R"("chat_template_kwargs":null)"), "INVALID_CHAT_TEMPLATE_KWARGS"},
      {"effort none alone", with(R"("reasoning_effort":"none")"), ""},
      {"effort max", with(R"("reasoning_effort":"max")"), ""},
      {"effort with empty kwargs", with(R"("reasoning_effort":"none","chat_template_kwargs":{})"),
       "CONFLICTING_PARAMETERS"},
      {"upper-case NONE", with(R"("reasoning_effort":"NONE")"), "INVALID_REASONING_EFFORT"},
      {"effort not text", with(R"("reasoning_effort":1)"), "INVALID_REASONING_EFFORT"},
  });
}

// The tool list and the choice are tested together because the choice is judged against the list:
// "auto", "required" and a named function need tools, while "none" is accepted without them.
TEST(ChatRequestValidation, ToolsAndToolChoice) {
  // Shared by three rows that differ only in the tools: with f declared it passes, with only g
  // declared or with no tools it is refused.
  const std::string function_choice = R"("tool_choice":{"type":"function","function":{"name":"f"}})";
  // Names are compared with their case, so f and F can stand side by side while f twice is a
  // duplicate. `strict` is a member of the function: the same flag one level up, beside "type",
  // makes the tool invalid. A null `description` is refused too, so an optional member is either
  // left out or of the right kind.
  run({
      {"one tool with every function member",
       with(R"("tools":[)" + tool("get_weather-2", R"(,"description":"d","strict":true,"parameters":{})") + "]"),
       ""},
      {"128 tools", with(R"("tools":[)" + numbered_tools(128) + "]"), ""},
      {"129 tools", with(R"("tools":[)" + numbered_tools(129) + "]"), "INVALID_TOOLS"},
      {"empty tools", with(R"("tools":[])"), "INVALID_TOOLS"},
      {"duplicate names", with(R"("tools":[)" + tool("f") + "," + tool("f") + "]"), "INVALID_TOOLS"},
      {"names differing in case", with(R"("tools":[)" + tool("f") + "," + tool("F") + "]"), ""},
      {"64-byte name", with(R"("tools":[)" + tool(std::string(64, 'n')) + "]"), ""},
      {"65-byte name", with(R"("tools":[)" + tool(std::string(65, 'n')) + "]"), "INVALID_TOOLS"},
      {"name with a dot", with(R"("tools":[)" + tool("a.b") + "]"), "INVALID_TOOLS"},
      {"strict at the tool level", with(R"("tools":[{"type":"function","strict":true,"function":{"name":"f"}}])"),
       "INVALID_TOOLS"},
      {"type other than function", with(R"("tools":[{"type":"code","function":{"name":"f"}}])"), "INVALID_TOOLS"},
      {"function not an object", with(R"("tools":[{"type":"function","function":"f"}])"), "INVALID_TOOLS"},
      {"unknown function member", with(R"("tools":[)" + tool("f", R"(,"examples":[])") + "]"), "INVALID_TOOLS"},
      {"null description", with(R"("tools":[)" + tool("f", R"(,"description":null)") + "]"), "INVALID_TOOLS"},
      {"strict a text", with(R"("tools":[)" + tool("f", R"(,"strict":"yes")") + "]"), "INVALID_TOOLS"},
      {"parameters an array", with(R"("tools":[)" + tool("f", R"(,"parameters":[])") + "]"), "INVALID_TOOLS"},
      {"parameters with a remote $ref",
       with(R"("tools":[)" + tool("f", R"(,"parameters":{"$ref":"http://x/s.json"})") + "]"), "INVALID_TOOLS"},
      {"none without tools", with(R"("tool_choice":"none")"), ""},
      {"auto without tools", with(R"("tool_choice":"auto")"), "INVALID_TOOL_CHOICE"},
      {"required without tools", with(R"("tool_choice":"required")"), "INVALID_TOOL_CHOICE"},
      {"required with tools", with(R"("tools":[)" + tool("f") + R"(],"tool_choice":"required")"), ""},
      {"another word", with(R"("tools":[)" + tool("f") + R"(],"tool_choice":"any")"), "INVALID_TOOL_CHOICE"},
      {"function choice declared", with(R"("tools":[)" + tool("f") + "]," + function_choice), ""},
      {"function choice not declared", with(R"("tools":[)" + tool("g") + "]," + function_choice),
       "INVALID_TOOL_CHOICE"},
      {"function choice without tools", with(function_choice), "INVALID_TOOL_CHOICE"},
      {"function choice of another type",
       with(R"("tools":[)" + tool("f") + R"(],"tool_choice":{"type":"tool","function":{"name":"f"}})"),
       "INVALID_TOOL_CHOICE"},
  });
}

// Schemas are looked at for their `$ref` targets and their depth, and the same depth limit is
// applied to tool parameters under the code INVALID_TOOLS.
TEST(ChatRequestValidation, SchemasAndResponseFormat) {
  // The format is sent with `strict` true, yet the 64-level schema passes although it is made of a
  // member "a" that is no schema keyword. Acceptance here therefore does not mean that the schema
  // meets the narrower rules of strict_mode_takes.
  auto format_schema = [](std::string_view schema) {
    return with(R"("response_format":{"type":"json_schema","json_schema":{"name":"n","strict":true,"schema":)" +
                std::string(schema) + "}}");
  };
  // The local `$ref` points at a `$defs` entry that the schema does not contain and still passes,
  // so the target is not looked up; an empty reference or one into another document is refused,
  // also inside an array. The rows with 64 and 65 levels stand on either side of the limit. An
  // empty format name is accepted, but a missing one is not.
  run({
      {"local $ref", format_schema(R"({"properties":{"a":{"$ref":"#/$defs/a"}}})"), ""},
      {"$ref to another document", format_schema(R"({"$ref":"other.json#/a"})"), "INVALID_RESPONSE_FORMAT"},
      {"empty $ref", format_schema(R"({"$ref":""})"), "INVALID_RESPONSE_FORMAT"},
      {"$ref not a text", format_schema(R"({"$ref":1})"), "INVALID_RESPONSE_FORMAT"},
      {"$ref inside an array", format_schema(R"({"anyOf":[{"$ref":"x"}]})"), "INVALID_RESPONSE_FORMAT"},
      {"innermost value 64 levels down", format_schema(nested_schema(64)), ""},
      {"innermost value 65 levels down", format_schema(nested_schema(65)), "INVALID_RESPONSE_FORMAT"},
      {"65 levels down in tool parameters", with(R"("tools":[)" + tool("f", ",\"parameters\":" + nested_schema(65)) + "]"),
       "INVALID_TOOLS"},
      {"empty name", with(R"("response_format":{"type":"json_schema","json_schema":{"name":"","schema":{}}})"), ""},
      {"json_schema without a schema", with(R"("response_format":{"type":"json_schema","json_schema":{"name":"n"}})"),
       "INVALID_RESPONSE_FORMAT"},
      {"json_schema without a name", with(R"("response_format":{"type":"json_schema","json_schema":{"schema":{}}})"),
       "INVALID_RESPONSE_FORMAT"},
      {"text with any json_schema", with(R"("response_format":{"type":"text","json_schema":7})"), ""},
      {"json_object", with(R"("response_format":{"type":"json_object"})"), ""},
      {"unknown type", with(R"("response_format":{"type":"xml"})"), "INVALID_RESPONSE_FORMAT"},
      {"another member", with(R"("response_format":{"type":"text","strict":true})"), "INVALID_RESPONSE_FORMAT"},
      {"not an object", with(R"("response_format":"json_object")"), "INVALID_RESPONSE_FORMAT"},
  });
}

// The code, then the member at fault: what a client is told it must change.
std::string verdict_of(const std::string& request) {
  // The parse result is dereferenced directly, so a request given to this helper must be
  // well-formed JSON; unlike run, it reports no fixture error.
  const auto verdict = validate_chat_request(*json::parse_value(request));
  if (verdict) return "OK";
  // Gives "INVALID_STOP stop" when a member is named, and the code alone when there is none, as
  // for a body that is not an object.
  return verdict.error().code + (verdict.error().param ? " " + *verdict.error().param : "");
}

// Paths start at the top of the request and count from 0, so the second part of the first message
// is `messages[0].content[1]`. They go as deep as the fault: a text part without its text ends in
// `.text`, while an image under the wrong role stops at the part itself.
TEST(ChatRequestValidation, RefusalsNameTheMember) {
  // A whole content part, to be placed between the brackets of a content list; in the test on
  // messages the same name holds only a url prefix.
  const std::string png = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,"}})";
  // A missing member is named as if it stood there, such as `messages[0].content`. Of two unknown
  // keys the first in the request is reported, min_p before top_k. Where two members clash, the
  // later one is named: `tools[1]` for a repeated tool name, and `max_completion_tokens` for the
  // two token limits.
  const struct {
    std::string request;
    const char* verdict;
  } cases[] = {
      {"[]", "INVALID_REQUEST"},
      {with(R"("top_k":40)"), "UNSUPPORTED_PARAMETER top_k"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"}],"min_p":0.1,"top_k":1})",
       "UNSUPPORTED_PARAMETER min_p"},
      {R"({"messages":[]})", "INVALID_MODEL model"},
      {R"({"model":"m","messages":{}})", "INVALID_MESSAGES messages"},
      {R"({"model":"m","messages":[{"role":"user","content":"x"},{"role":"critic","content":"x"}]})",
       "INVALID_MESSAGES messages[1].role"},
      {with_message(R"({"role":"user","content":"x","weight":1})"), "INVALID_MESSAGES messages[0].weight"},
      {with_message(R"({"role":"user"})"), "INVALID_CONTENT messages[0].content"},
      {with_message(R"({"role":"user","content":[{"type":"text","text":"x"},{"type":"text"}]})"),
       "INVALID_CONTENT messages[0].content[1].text"},
      {with_message(R"({"role":"system","content":[)" + png + "]}"), "INVALID_CONTENT messages[0].content[0]"},
      {with_message(R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]})"),
       "REMOTE_IMAGE_NOT_ALLOWED messages[0].content[0].image_url.url"},
      {with(R"("temperature":3)"), "INVALID_PARAMETER temperature"},
      {with(R"("frequency_penalty":-3)"), "INVALID_PARAMETER frequency_penalty"},
      {with(R"("max_completion_tokens":0)"), "INVALID_PARAMETER max_completion_tokens"},
      {with(R"("max_tokens":1,"max_completion_tokens":1)"), "CONFLICTING_PARAMETERS max_completion_tokens"},
      {with(R"("stop":"")"), "INVALID_STOP stop"},
      {with(R"("stream_options":{})"), "INVALID_STREAM_OPTIONS stream_options"},
      {with(R"("tools":[)" + tool("f") + "," + tool("f") + "]"), "INVALID_TOOLS tools[1]"},
      {with(R"("tool_choice":"auto")"), "INVALID_TOOL_CHOICE tool_choice"},
      {with(R"("response_format":{"type":"xml"})"), "INVALID_RESPONSE_FORMAT response_format"},
      {with(R"("context_window":100)"), "INVALID_CONTEXT_WINDOW context_window"},
  };
  // The rows have no name, so the request itself is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(verdict_of(c.request), c.verdict) << c.request;
  // The answer names it in `param` and after the code in its message.
  const auto verdict = validate_chat_request(*json::parse_value(with(R"("top_k":40)")));
  // Stops the test if the request was accepted, because the next check reads the error.
  ASSERT_FALSE(verdict);
  // Compared as text, so the order of the members in the error body is fixed as well as their
  // values.
  EXPECT_EQ(api_error_body(api_error_from_validation(verdict.error())),
            R"({"error":{"code":"UNSUPPORTED_PARAMETER","message":"UNSUPPORTED_PARAMETER: top_k",)"
            R"("type":"invalid_request_error","param":"top_k"}})");
}

// What the request becomes before it is validated, or the member refused.
std::string normalized(const std::string& request) {
  // The result tells three outcomes apart: "CODE member" when normalization itself refuses,
  // "invalid: CODE" when the validator refuses what normalization let through, and otherwise the
  // normalized request as compact JSON. The request must parse, as in verdict_of.
  auto value = normalize_chat_request(*json::parse_value(request));
  if (!value) return value.error().code + " " + value.error().param.value_or("");
  // Validates the normalized value and not the original, so a row that expects JSON also proves
  // that the result is a valid request.
  if (auto verdict = validate_chat_request(*value); !verdict) return "invalid: " + verdict.error().code;
  return json::write_compact(*value);
}

// Shows which step deals with a member. `"n":1` asks for nothing special and is dropped, `"n":2`
// is refused by normalization with its name, and `top_k` passes through untouched for the
// validator to refuse.
TEST(ChatRequestNormalization, AbsentHarmlessAndRefusedMembers) {
  // Serves as a request and as the expected output, which works because with("") writes no spaces
  // and normalization keeps the members in order.
  const std::string plain = with("");
  // Some rows depend on small differences. A format of type "text" is dropped only when it stands
  // alone; with another member it is kept, and the validator refuses it. A null `name` or
  // `refusal` is removed from a message, but null content beside `tool_calls` stays, and it is
  // added at the end when absent. The number 1.0 is not taken for the integer 1, so it is refused
  // for `n`.
  const struct {
    const char* name;
    std::string request;
    std::string expected;
  } cases[] = {
      {"null members are absent",
       with(R"("temperature":null,"tools":null,"tool_choice":null,"stop":null,"max_tokens":null,"stream":null,)"
            R"("stream_options":null,"response_format":null,"seed":null,"reasoning_effort":null,"user":null)"),
       plain},
      {"but a null model is refused", R"({"model":null,"messages":[{"role":"user","content":"hi"}]})",
       "invalid: INVALID_MODEL"},
      {"harmless members are left out",
       with(R"("store":false,"n":1,"logprobs":false,"user":"u","safety_identifier":"s","metadata":{"k":"v"},)"
            R"("prompt_cache_key":"c","service_tier":"default")"),
       plain},
      {"service tier auto", with(R"("service_tier":"auto")"), plain},
      {"the plain text format is left out", with(R"("response_format":{"type":"text"})"), plain},
      {"a json format stays", with(R"("response_format":{"type":"json_object"})"),
       with(R"("response_format":{"type":"json_object"})")},
      {"a text format with another member is the validator's",
       with(R"("response_format":{"type":"text","strict":true})"), "invalid: INVALID_RESPONSE_FORMAT"},
      {"a client's own message back: its null content stays beside its calls, for the engine",
       R"({"model":"m","messages":[{"role":"user","content":"hi","name":null},)"
       R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c","content":"x"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c","content":"x"}]})"},
      {"calls without content get a null one", with_message(R"({"role":"assistant","tool_calls":[]})"),
       with_message(R"({"role":"assistant","tool_calls":[],"content":null})")},
      {"a refusal text is no member of a message", with_message(R"({"role":"assistant","content":"x","refusal":"no"})"),
       "invalid: INVALID_MESSAGES"},
      {"developer is system",
       R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"user","content":"hi"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"d"},{"role":"user","content":"hi"}]})"},
      {"members keep their order", R"({"n":1,"messages":[{"role":"user","content":"hi"}],"seed":1,"model":"m"})",
       R"({"messages":[{"role":"user","content":"hi"}],"seed":1,"model":"m"})"},
      {"store true", with(R"("store":true)"), "UNSUPPORTED_PARAMETER store"},
      {"two choices", with(R"("n":2)"), "UNSUPPORTED_PARAMETER n"},
      {"one choice as a float", with(R"("n":1.0)"), "UNSUPPORTED_PARAMETER n"},
      {"log probabilities", with(R"("logprobs":true)"), "UNSUPPORTED_PARAMETER logprobs"},
      {"a user that is no text", with(R"("user":7)"), "UNSUPPORTED_PARAMETER user"},
      {"metadata that is no object", with(R"("metadata":"x")"), "UNSUPPORTED_PARAMETER metadata"},
      {"a priority tier", with(R"("service_tier":"priority")"), "UNSUPPORTED_PARAMETER service_tier"},
      {"top_k is no member of the API", with(R"("top_k":40)"), "invalid: UNSUPPORTED_PARAMETER"},
  };
  // Whole texts are compared, so a member that is moved, left behind or added fails the row just
  // as a changed value does.
  for (const auto& c : cases) EXPECT_EQ(normalized(c.request), c.expected) << c.name;
}

// Calls the name check directly, without a request around it; the length limit is covered by the
// tool rows with 64 and 65 bytes.
TEST(ChatRequestValidation, FunctionNames) {
  // An absent name is passed as nullopt and is refused just like an empty one.
  EXPECT_FALSE(is_valid_function_name(std::nullopt));
  EXPECT_FALSE(is_valid_function_name(""));
  // Takes both cases, the first and last digit, and the two accepted punctuation characters in one
  // name.
  EXPECT_TRUE(is_valid_function_name("Az09_-"));
  EXPECT_FALSE(is_valid_function_name("a b"));
  // The two escaped bytes are one accented letter in UTF-8, so letters outside ASCII are refused.
  EXPECT_FALSE(is_valid_function_name("caf\xc3\xa9"));
}

}  // namespace
}  // namespace tavrin
