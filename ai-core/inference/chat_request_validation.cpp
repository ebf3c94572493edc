// The rules a chat-completions request must pass before it becomes a job.
// Checks run in a fixed order and stop at the first failure, so a request
// with several faults always reports the same code.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_set>

#include "ai-core/inference/request.hpp"
#include "ai-core/text.hpp"

namespace tavrin {

namespace {

using Check = std::expected<void, ValidationError>;

// Returns the bare std::unexpected, which converts to Check as well as to any other std::expected
// with the same error type.
std::unexpected<ValidationError> refuse(std::string_view code, std::string param) {
  return std::unexpected(validation_error(code, std::move(param)));
}

// Keep the array size equal to the number of entries. A larger size would fill the rest with empty
// views, and a member with an empty name would then count as known.
constexpr std::array<std::string_view, 19> request_keys{
    "model",          "messages",          "stream",          "stream_options",       "temperature",
    "top_p",          "presence_penalty",  "frequency_penalty", "max_tokens",         "max_completion_tokens",
    "seed",           "stop",              "tools",           "tool_choice",          "parallel_tool_calls",
    "response_format", "reasoning_effort", "chat_template_kwargs", "context_window"};

// Members of the OpenAI API that ask nothing of a server that keeps no
// record and gives one choice, as long as their value asks no more: taken,
// and left out before the request runs. Any other value of them is refused
// by name. Not here, so refused by name as every member outside both lists:
// top_k and min_p, sampling of the engine's own, which the API does not have.
struct TakenMember {
  std::string_view key;
  // The Responses API has it too; its `store` follows a rule of its own.
  bool on_responses;
  bool (*asks_nothing)(const json::Value&);
};

bool is_false(const json::Value& value) { return value.is_bool() && !value.get_bool(); }
// An empty optional never equals 1, so a string or a negative number is refused here without a
// separate type test.
bool is_one(const json::Value& value) { return json::non_negative_integer(value) == 1u; }
bool is_string(const json::Value& value) { return value.is_string(); }
bool is_object(const json::Value& value) { return value.is_object(); }
bool is_standard_tier(const json::Value& value) {
  return json::is_text(value, "auto") || json::is_text(value, "default");
}

constexpr TakenMember taken_members[] = {
    {"store", false, is_false},  // nothing is kept
    {"n", false, is_one},
    {"logprobs", false, is_false},
    // Who the end user is, for a provider's own checks.
    {"user", true, is_string},
    {"safety_identifier", true, is_string},
    // Labels of a stored object, and none is stored.
    {"metadata", true, is_object},
    // The engine keeps its own prompt cache.
    {"prompt_cache_key", true, is_string},
    {"service_tier", true, is_standard_tier},
};

// The pointer refers to the static table and stays valid; null means the key is not in it.
const TakenMember* taken_member(std::string_view key) {
  for (const TakenMember& taken : taken_members)
    if (taken.key == key) return &taken;
  return nullptr;
}

constexpr std::array<std::string_view, 5> message_keys{"role", "name", "content", "tool_calls", "tool_call_id"};
constexpr std::array<std::string_view, 4> roles{"system", "user", "assistant", "tool"};
constexpr std::array<std::string_view, 7> efforts{"none", "minimal", "low", "medium", "high", "xhigh", "max"};

// True for an empty object too, so a required member needs a check of its own.
bool keys_among(const json::Object& object, std::span<const std::string_view> keys) {
  return std::all_of(object.begin(), object.end(),
                     [&](const auto& member) { return is_one_of(std::string_view(member.key()), keys); });
}

using json::member;

bool is_number(const json::Value& value) { return value.is_int64() || value.is_uint64() || value.is_double(); }

// Call only after is_number: the last line takes for granted that the value is a double. Integers
// beyond 2^53 may round, which cannot bring them into the small ranges tested here.
double number_value(const json::Value& value) {
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  return value.get_double();
}

using json::non_negative_integer;

// Both ends are inclusive. A value that is not a non-negative integer gives an empty optional and
// fails before the comparison.
bool integer_within(const json::Value& value, std::uint64_t low, std::uint64_t high) {
  const auto n = non_negative_integer(value);
  return n && *n >= low && *n <= high;
}

bool number_within(const json::Value& value, double low, double high) {
  if (!is_number(value)) return false;
  const double n = number_value(value);
  return n >= low && n <= high;
}

// Lengths are bytes, not characters: a two-byte UTF-8 letter uses up two of the limit.
bool text_of_bytes(const json::Value& value, std::size_t low, std::size_t high) {
  return value.is_string() && value.get_string().size() >= low && value.get_string().size() <= high;
}

bool is_model_name(const json::Value& value) {
  if (!text_of_bytes(value, 1, 128)) return false;
  const std::string_view name = value.get_string();
  // The character test below would let both through, since a dot is allowed, yet in a path they
  // stand for directories.
  if (name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Matches by case and by prefix: "data:image/png;base64,AAAA" passes, while a gif or an https
// address does not. The marker ";base64," is needed as well as one of the three types.
bool is_inline_image(std::string_view url) {
  if (url.size() < 11 || !url.starts_with("data:image/")) return false;
  if (url.find(";base64,") == std::string_view::npos) return false;
  return url.starts_with("data:image/png;") || url.starts_with("data:image/jpeg;") ||
         url.starts_with("data:image/webp;");
}

// `at`: the part's place, "messages[i].content[j]".
Check check_content_part(const json::Value& part, std::string_view role, const std::string& at) {
  const auto type = json::text_member(part, "type");
  if (type == "text") {
    if (!json::text_member(part, "text")) return refuse("INVALID_CONTENT", at + ".text");
    return {};
  }
  if (type != "image_url") return refuse("INVALID_CONTENT", at + ".type");
  // The type is known but stands in the wrong role, so the error names the whole part instead of
  // its type.
  if (role != "user") return refuse("INVALID_CONTENT", at);
  // get_object() relies on the type test above: a "type" member could only be read from an object.
  const json::Value* image = member(part.get_object(), "image_url");
  const auto url = image ? json::text_member(*image, "url") : std::nullopt;
  if (!url) return refuse("INVALID_IMAGE", at + ".image_url");
  if (!is_inline_image(*url)) return refuse("REMOTE_IMAGE_NOT_ALLOWED", at + ".image_url.url");
  return {};
}

// Unknown members are looked for before role and content, so a message with a stray key and a bad
// role reports the key. Errors carry the path, such as "messages[2].role".
Check check_message(const json::Value& message, const std::string& at) {
  if (!message.is_object()) return refuse("INVALID_MESSAGES", at);
  const json::Object& object = message.get_object();
  for (const auto& m : object)
    if (!is_one_of(std::string_view(m.key()), message_keys))
      return refuse("INVALID_MESSAGES", at + "." + std::string(m.key()));
  const auto role = json::text_member(message, "role");
  if (!role || !is_one_of(*role, roles)) return refuse("INVALID_MESSAGES", at + ".role");
  const json::Value* content = member(object, "content");
  // Absent and null content are treated alike: both pass only for an assistant message that
  // carries a tool_calls array.
  if (!content || content->is_null()) {
    const json::Value* tool_calls = member(object, "tool_calls");
    if (*role != "assistant" || !tool_calls || !tool_calls->is_array())
      return refuse("INVALID_CONTENT", at + ".content");
    return {};
  }
  // A string of any length will do, the empty one included; an empty array of parts is refused
  // below.
  if (content->is_string()) return {};
  if (!content->is_array() || content->get_array().empty()) return refuse("INVALID_CONTENT", at + ".content");
  const json::Array& parts = content->get_array();
  for (std::size_t j = 0; j < parts.size(); ++j)
    if (auto checked = check_content_part(parts[j], *role, param_at(at + ".content", j)); !checked) return checked;
  return {};
}

// Takes 1 to 1024 messages. A wrong count is blamed on "messages" as a whole, a bad entry on its
// own index.
Check check_messages(const json::Value* messages) {
  if (!messages || !messages->is_array()) return refuse("INVALID_MESSAGES", "messages");
  const json::Array& list = messages->get_array();
  if (list.empty() || list.size() > 1024) return refuse("INVALID_MESSAGES", "messages");
  for (std::size_t i = 0; i < list.size(); ++i)
    if (auto checked = check_message(list[i], param_at("messages", i)); !checked) return checked;
  return {};
}

// An empty object passes as well, since there is no member to break the rule.
bool is_boolean_object_of(const json::Value& value, std::string_view only_key) {
  if (!value.is_object()) return false;
  return std::all_of(value.get_object().begin(), value.get_object().end(),
                     [&](const auto& m) { return m.key() == only_key && m.value().is_bool(); });
}

// Negative seeds are fine. A value held as unsigned must also fit a signed 64-bit integer, so
// 9223372036854775807 passes and 9223372036854775808 does not.
bool is_seed(const json::Value& value) {
  if (value.is_int64()) return true;
  return value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Either one string of 1 to 256 bytes or an array of 1 to 16 such strings.
bool is_stop(const json::Value& value) {
  if (value.is_string()) return text_of_bytes(value, 1, 256);
  if (!value.is_array()) return false;
  const json::Array& list = value.get_array();
  if (list.empty() || list.size() > 16) return false;
  return std::all_of(list.begin(), list.end(), [](const json::Value& stop) { return text_of_bytes(stop, 1, 256); });
}

// The options make sense only for a streamed answer, so even well-formed ones are refused when
// stream is absent (a null pointer here) or false.
bool is_stream_options(const json::Value& value, const json::Value* stream) {
  if (!is_boolean_object_of(value, "include_usage")) return false;
  return stream && stream->is_bool() && stream->get_bool();
}

// Besides judging the tool, adds its name to `names`. The set holds views into the request's own
// strings, so the request must stay alive and unchanged while the set is in use.
bool is_tool(const json::Value& tool, std::unordered_set<std::string_view>& names) {
  constexpr std::array<std::string_view, 2> tool_keys{"type", "function"};
  constexpr std::array<std::string_view, 4> function_keys{"name", "description", "parameters", "strict"};
  if (!tool.is_object()) return false;
  const json::Value* function = member(tool.get_object(), "function");
  if (!function || !function->is_object()) return false;
  const auto name = json::text_member(*function, "name");
  // Refuses an absent name too, which is what allows *name to be dereferenced further down.
  if (!is_valid_function_name(name)) return false;
  if (json::text_member(tool, "type") != "function") return false;
  if (!keys_among(tool.get_object(), tool_keys)) return false;
  // insert reports false for a name already there, so two tools with the same name make the second
  // one invalid. The name goes in before the remaining checks; a tool that then fails ends the
  // whole validation, so the leftover entry is not used.
  if (!names.insert(*name).second) return false;
  const json::Object& definition = function->get_object();
  if (!keys_among(definition, function_keys)) return false;
  if (const json::Value* description = member(definition, "description"); description && !description->is_string())
    return false;
  if (const json::Value* strict = member(definition, "strict"); strict && !strict->is_bool()) return false;
  // Parameters may be left out; when given they must be an object, and the depth count starts at 0
  // for that object.
  if (const json::Value* parameters = member(definition, "parameters");
      parameters && (!parameters->is_object() || !is_supported_schema(*parameters, 0)))
    return false;
  return true;
}

// Takes 1 to 128 tools and fills `names` on the way, which check_tool_choice then reads; that
// fixes the order of the two calls.
Check check_tools(const json::Value& value, std::unordered_set<std::string_view>& names) {
  if (!value.is_array()) return refuse("INVALID_TOOLS", "tools");
  const json::Array& list = value.get_array();
  if (list.empty() || list.size() > 128) return refuse("INVALID_TOOLS", "tools");
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!is_tool(list[i], names)) return refuse("INVALID_TOOLS", param_at("tools", i));
  return {};
}

// Accepts one of three words, or an object of type "function" that names a declared tool.
Check check_tool_choice(const json::Value& choice, const std::unordered_set<std::string_view>& names) {
  const bool word = choice.is_string() && (choice.get_string() == "none" || choice.get_string() == "auto" ||
                                           choice.get_string() == "required");
  if (!word) {
    if (json::text_member(choice, "type") != "function") return refuse("INVALID_TOOL_CHOICE", "tool_choice");
    const json::Value* function = member(choice.get_object(), "function");
    const auto name = function ? json::text_member(*function, "name") : std::nullopt;
    if (!name || !names.contains(*name)) return refuse("INVALID_TOOL_CHOICE", "tool_choice");
  }
  // Without tools only the word "none" is left: "auto" and "required" get past the first test and
  // are refused here.
  if (names.empty() && !(choice.is_string() && choice.get_string() == "none"))
    return refuse("INVALID_TOOL_CHOICE", "tool_choice");
  return {};
}

// "text" and "json_object" pass once the keys are known. "json_schema" also needs a named
// definition whose schema is an object that is_supported_schema accepts.
bool is_response_format(const json::Value& value) {
  constexpr std::array<std::string_view, 2> format_keys{"type", "json_schema"};
  if (!value.is_object() || !keys_among(value.get_object(), format_keys)) return false;
  const auto type = json::text_member(value, "type");
  if (type == "text" || type == "json_object") return true;
  if (type != "json_schema") return false;
  const json::Value* format = member(value.get_object(), "json_schema");
  if (!format || !format->is_object() || !json::text_member(*format, "name")) return false;
  const json::Value* schema = member(format->get_object(), "schema");
  return schema && schema->is_object() && is_supported_schema(*schema, 0);
}

// Steps 7 to 17: the scalar parameters, each with its own code.
Check check_parameters(const json::Object& request) {
  // Checked first and kept, because the stream_options test at the end reads the same pointer and
  // by then it is either null or a boolean.
  const json::Value* stream = member(request, "stream");
  if (stream && !stream->is_bool()) return refuse("INVALID_PARAMETER", "stream");
  if (const json::Value* t = member(request, "temperature"); t && !number_within(*t, 0, 2))
    return refuse("INVALID_PARAMETER", "temperature");
  if (const json::Value* p = member(request, "top_p"); p && !number_within(*p, 0, 1))
    return refuse("INVALID_PARAMETER", "top_p");
  for (std::string_view key : {"presence_penalty", "frequency_penalty"})
    if (const json::Value* penalty = member(request, key); penalty && !number_within(*penalty, -2, 2))
      return refuse("INVALID_PARAMETER", std::string(key));
  // Both ranges are tested before the conflict, so max_tokens 0 beside max_completion_tokens 5
  // reports max_tokens as invalid. Two valid values conflict even when they are equal.
  const json::Value* max_tokens = member(request, "max_tokens");
  const json::Value* max_completion_tokens = member(request, "max_completion_tokens");
  if (max_tokens && !integer_within(*max_tokens, 1, 131072)) return refuse("INVALID_PARAMETER", "max_tokens");
  if (max_completion_tokens && !integer_within(*max_completion_tokens, 1, 131072))
    return refuse("INVALID_PARAMETER", "max_completion_tokens");
  if (max_tokens && max_completion_tokens) return refuse("CONFLICTING_PARAMETERS", "max_completion_tokens");
  // The effort is judged before the conflict. The shape of chat_template_kwargs was already
  // checked by validate_chat_request, so a conflict reported here means both members were well
  // formed.
  if (const json::Value* effort = member(request, "reasoning_effort")) {
    if (!effort->is_string() || !is_one_of(std::string_view(effort->get_string()), efforts))
      return refuse("INVALID_REASONING_EFFORT", "reasoning_effort");
    if (member(request, "chat_template_kwargs")) return refuse("CONFLICTING_PARAMETERS", "chat_template_kwargs");
  }
  if (const json::Value* seed = member(request, "seed"); seed && !is_seed(*seed))
    return refuse("INVALID_PARAMETER", "seed");
  if (const json::Value* parallel = member(request, "parallel_tool_calls"); parallel && !parallel->is_bool())
    return refuse("INVALID_PARAMETER", "parallel_tool_calls");
  if (const json::Value* stop = member(request, "stop"); stop && !is_stop(*stop)) return refuse("INVALID_STOP", "stop");
  if (const json::Value* options = member(request, "stream_options"); options && !is_stream_options(*options, stream))
    return refuse("INVALID_STREAM_OPTIONS", "stream_options");
  return {};
}

// A format that constrains nothing, which some clients send by default.
bool is_text_format(const json::Value& format) {
  constexpr std::array<std::string_view, 2> format_keys{"type", "json_schema"};
  // A text format with an unknown key does not match, so it stays in the request and
  // is_response_format refuses it later.
  return format.is_object() && keys_among(format.get_object(), format_keys) &&
         json::text_member(format, "type") == "text";
}

}  // namespace

// For the Responses API only entries marked for it count: "store" is taken when `responses` is
// false and not when it is true.
bool is_taken_member(std::string_view key, bool responses) {
  const TakenMember* taken = taken_member(key);
  return taken && (!responses || taken->on_responses);
}

// A key outside the table passes here without a word, so success alone does not mean the member
// may be dropped; is_taken_member answers that.
std::expected<void, ValidationError> check_taken_member(std::string_view key, const json::Value& value) {
  const TakenMember* taken = taken_member(key);
  if (taken && !taken->asks_nothing(value)) return refuse("UNSUPPORTED_PARAMETER", std::string(key));
  return {};
}

// Builds a new object and leaves the source alone, so a caller may assign the result back to the
// object it passed in. Names in `kept` survive with a null value.
json::Object without_null_members(const json::Object& object, std::initializer_list<std::string_view> kept) {
  json::Object out;
  out.reserve(object.size());
  for (const auto& m : object)
    if (!m.value().is_null() || std::find(kept.begin(), kept.end(), std::string_view(m.key())) != kept.end())
      out[m.key()] = m.value();
  return out;
}

// Has to run before validate_chat_request, which does not list the taken members and would refuse
// "user" or "n" as unsupported. It works on a copy, so the caller's value keeps its original form.
std::expected<json::Value, ValidationError> normalize_chat_request(const json::Value& value) {
  const json::Object* object = value.if_object();
  // Anything but an object goes back as it came; validate_chat_request then refuses it with
  // INVALID_REQUEST.
  if (!object) return value;
  json::Object request;
  // Nulls go first, so "temperature": null equals leaving it out, and "store": null is dropped
  // without its value being judged.
  for (const auto& m : without_null_members(*object, {"model", "messages"})) {
    const std::string_view key = m.key();
    if (is_taken_member(key, false)) {
      if (auto taken = check_taken_member(key, m.value()); !taken) return std::unexpected(taken.error());
      continue;
    }
    if (key == "response_format" && is_text_format(m.value())) continue;
    request[key] = m.value();
  }
  if (json::Value* messages = request.if_contains("messages"); messages && messages->is_array())
    for (json::Value& message : messages->get_array()) {
      json::Object* fields = message.if_object();
      // An entry that is not an object is left in place for check_message to refuse with its
      // index.
      if (!fields) continue;
      // A client's own message back, as its stream helper built it ("refusal": null).
      // Its content stays, null too: beside tool calls the engine requires
      // the member, and a message that lacks it gets it as null.
      *fields = without_null_members(*fields, {"content"});
      // Adding a member may move the others in memory, so `calls` must not be used once content
      // has been inserted.
      const json::Value* calls = fields->if_contains("tool_calls");
      if (calls && calls->is_array() && !fields->contains("content")) (*fields)["content"] = nullptr;
      // "developer" is not among the accepted roles, so without this renaming check_message would
      // refuse the message.
      if (json::is_text(fields->if_contains("role"), "developer")) (*fields)["role"] = "system";
    }
  return json::Value(std::move(request));
}

// Takes 1 to 64 ASCII letters, digits, underscores or hyphens. Dots are not allowed, unlike in
// model names.
bool is_valid_function_name(std::optional<std::string_view> name) {
  if (!name || name->empty() || name->size() > 64) return false;
  return std::all_of(name->begin(), name->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Walks every nested value, so depth counts JSON levels rather than subschemas: in
// {"properties":{"a":{"type":"string"}}} the word "string" sits at depth 3. Depth 64 still passes
// and 65 fails, which also bounds the recursion.
bool is_supported_schema(const json::Value& schema, unsigned depth) {
  if (depth > 64) return false;
  if (schema.is_object()) {
    for (const auto& m : schema.get_object()) {
      // A reference must stay inside the document: "#/$defs/item" passes, "other.json#/item" does
      // not. The key is matched at whatever level it appears.
      if (m.key() == "$ref") {
        const json::Value& ref = m.value();
        if (!ref.is_string() || !ref.get_string().starts_with("#")) return false;
      } else if (!is_supported_schema(m.value(), depth + 1)) {
        return false;
      }
    }
  } else if (schema.is_array()) {
    for (const json::Value& element : schema.get_array())
      if (!is_supported_schema(element, depth + 1)) return false;
  }
  return true;
}

// Only model and messages are required; the other members are checked when present. The order of
// the steps decides which error is reported, so moving one changes what a client sees for a
// request with several faults.
std::expected<void, ValidationError> validate_chat_request(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(validation_error("INVALID_REQUEST"));
  const json::Object& request = value.get_object();
  // Comes before the value checks, so an unknown member is reported even when the model is missing
  // too.
  for (const auto& m : request)
    if (!is_one_of(std::string_view(m.key()), request_keys))
      return refuse("UNSUPPORTED_PARAMETER", std::string(m.key()));
  if (const json::Value* window = member(request, "context_window"); window && !integer_within(*window, 512, 262144))
    return refuse("INVALID_CONTEXT_WINDOW", "context_window");
  if (const json::Value* kwargs = member(request, "chat_template_kwargs");
      kwargs && !is_boolean_object_of(*kwargs, "enable_thinking"))
    return refuse("INVALID_CHAT_TEMPLATE_KWARGS", "chat_template_kwargs");
  if (const json::Value* model = member(request, "model"); !model || !is_model_name(*model))
    return refuse("INVALID_MODEL", "model");
  if (auto checked = check_messages(member(request, "messages")); !checked) return checked;
  if (auto checked = check_parameters(request); !checked) return checked;
  // Stays empty when the request has no tools, and check_tool_choice relies on that. Its views
  // point into `value`, which outlives this call.
  std::unordered_set<std::string_view> names;
  if (const json::Value* tools = member(request, "tools"))
    if (auto checked = check_tools(*tools, names); !checked) return checked;
  if (const json::Value* choice = member(request, "tool_choice"))
    if (auto checked = check_tool_choice(*choice, names); !checked) return checked;
  if (const json::Value* format = member(request, "response_format"); format && !is_response_format(*format))
    return refuse("INVALID_RESPONSE_FORMAT", "response_format");
  return {};
}

}  // namespace tavrin
