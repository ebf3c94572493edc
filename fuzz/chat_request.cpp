// A chat-completions body as a client sends it: read strictly, made the
// request the server runs, judged by the request rules, and, once accepted,
// shaped into the engine body; its client metadata read beside it. No input
// may crash them, what the server runs keeps nothing it takes as absent or
// leaves out (but the content beside a message's calls, which the engine
// needs), a refusal names its member, and an accepted request must come out
// as a body without the server's own members.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/inference/request.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"

namespace {

using namespace tavrin;

// The precision bounds the print to the view, which need not end in NUL; abort then makes the
// broken rule a crash the fuzzer records.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Call this only with a request that validate_chat_request accepted: as_object and as_string below
// rely on its shape.
void check_engine_body(const json::Value& request) {
  const std::string before = json::write_compact(request);
  // The request is serialized before and after the build, so a change made to it in place shows up
  // as different text.
  const json::Value body = build_engine_request_body(request);
  if (json::write_compact(request) != before) fail("the request changed", before);
  const json::Object& object = body.as_object();
  for (std::string_view removed : {"context_window", "_tavrin_responses", "max_completion_tokens"})
    if (object.contains(removed)) fail("a server member reached the engine", before);
  const json::Object& asked = request.as_object();
  if (asked.contains("max_completion_tokens") && object.at("max_tokens") != asked.at("max_completion_tokens"))
    fail("max_completion_tokens did not become max_tokens", before);
  // An effort of "none" must give enable_thinking false, and "low" must give true. The whole
  // object is compared, so one more key in chat_template_kwargs also aborts.
  if (const json::Value* effort = asked.if_contains("reasoning_effort")) {
    const json::Value expected = json::Object{{"enable_thinking", effort->as_string() != "none"}};
    if (object.at("chat_template_kwargs") != expected) fail("the effort did not set the thinking switch", before);
    if (object.at("reasoning_effort") != *effort) fail("the effort left the body", before);
  }
  // The skipped members are those the build drops or rewrites, checked above. The rest must arrive
  // equal; members the build adds are not looked at here.
  for (const auto& member : asked) {
    if (member.key() == "context_window" || member.key() == "_tavrin_responses" ||
        member.key() == "max_completion_tokens" || member.key() == "chat_template_kwargs")
      continue;
    const json::Value* kept = object.if_contains(member.key());
    if (!kept || *kept != member.value()) fail("a member changed on its way to the engine", before);
  }
}

// Takes the request as parsed and its normalized form; failures print the former, which is the
// input needed to reproduce them. A normalized value that is no object passes unchecked.
void check_normalized(const json::Value& request, const json::Value& normalized) {
  const std::string before = json::write_compact(request);
  const json::Object* object = normalized.if_object();
  if (!object) return;
  for (const auto& member : *object) {
    if (member.value().is_null() && member.key() != "model" && member.key() != "messages")
      fail("a null member was kept", before);
    if (is_taken_member(member.key(), false)) fail("a taken member was kept", before);
  }
  if (const json::Value* messages = object->if_contains("messages"); messages && messages->is_array())
    for (const json::Value& message : messages->get_array())
      if (const json::Object* fields = message.if_object()) {
        if (json::is_text(fields->if_contains("role"), "developer")) fail("a developer message was kept", before);
        for (const auto& field : *fields)
          if (field.value().is_null() && field.key() != "content") fail("a null member of a message was kept", before);
        // An empty tool_calls array counts too, and a null content is enough, since only the
        // member's presence is tested.
        const json::Value* calls = fields->if_contains("tool_calls");
        if (calls && calls->is_array() && !fields->contains("content")) fail("calls went without content", before);
      }
  // Normalizing must be idempotent: its own output has to be accepted again and come back equal.
  auto again = normalize_chat_request(normalized);
  if (!again || *again != normalized) fail("a second pass changed what the first made", before);
}

// Metadata that is refused or absent leaves nothing to check.
void check_metadata(const json::Value& value) {
  auto metadata = parse_request_metadata(value);
  if (!metadata || !*metadata) return;
  if (const auto& application = (*metadata)->application) {
    // Both limits count: 64 two-byte letters make 128 bytes and pass, while 40 four-byte
    // characters stay under 64 code points but fail at 160 bytes.
    if (application->empty() || application->size() > 128 || code_point_count(*application) > 64)
      fail("an application name out of bounds", *application);
    if (trim_unicode_whitespace(*application) != *application) fail("an untrimmed application name", *application);
    if (application->find_first_of("/\\") != std::string::npos) fail("a slash in an application name", *application);
    auto provenance = resolve_provenance(*application, *metadata);
    if (!provenance) fail("a key of the declared name does not verify it", *application);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = json::parse_strict_json(text, 1 << 20);
  if (!request) return 0;
  // Metadata is read from the request as parsed, ahead of normalizing.
  check_metadata(*request);
  auto normalized = normalize_chat_request(*request);
  if (!normalized) {
    if (!normalized.error().param || normalized.error().param->empty()) fail("a refusal names no member", text);
    return 0;
  }
  check_normalized(*request, *normalized);
  auto verdict = validate_chat_request(*normalized);
  if (!verdict) {
    const bool whole = verdict.error().code == "INVALID_REQUEST";
    // Exactly one of the two must hold: INVALID_REQUEST comes without a param, and any other code
    // comes with one. Equal flags mean both or neither, so INVALID_REQUEST with a param aborts.
    if (whole == verdict.error().param.has_value()) fail("a refusal names the wrong member", text);
    return 0;
  }
  check_engine_body(*normalized);
  return 0;
}
