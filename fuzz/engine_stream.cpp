// The engine's event stream cut into pieces of fuzzed sizes: the chunks and the
// outcome must be those of the same bytes fed at once, and a finished or failed
// decoder must stay so. The chunks then get their choices' roles named, which
// a second naming of the same stream leaves as it is, and their tool calls
// ids, the first delta of every call naming one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <string>
#include <string_view>

#include "ai-core/engine/engine_stream.hpp"

namespace {

using namespace tavrin;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

int given_ids = 0;
std::string numbered_id() { return "call_" + std::to_string(++given_ids); }

// Every call that a chunk's deltas begin names its id there.
void check_call_ids(const json::Value& chunk, std::set<std::pair<std::uint64_t, std::uint64_t>>& begun) {
  const json::Value* choices = json::member(chunk, "choices");
  if (!choices || !choices->is_array()) return;
  std::uint64_t position = 0;
  for (const json::Value& choice : choices->get_array()) {
    const std::uint64_t at = position++;
    const json::Value* delta = json::member(choice, "delta");
    const json::Value* calls = delta ? json::member(*delta, "tool_calls") : nullptr;
    if (!calls || !calls->is_array()) continue;
    const std::uint64_t index = json::non_negative_integer(json::member_or_null(choice, "index")).value_or(at);
    for (const json::Value& call : calls->get_array()) {
      const auto number = call.is_object() ? json::non_negative_integer(json::member_or_null(call, "index")) : std::nullopt;
      if (!number || !begun.emplace(index, *number).second) continue;
      const json::Value* id = json::member(call, "id");
      if (!id || !id->is_string() || id->get_string().empty()) fail("a call began without an id", json::write_compact(chunk));
    }
  }
}

struct Outcome {
  std::string chunks;
  std::string end;
};

template <class Pieces>
Outcome run(Pieces&& next_piece) {
  EngineStreamDecoder decoder;
  ChoiceRoles roles;
  ChoiceRoles again;
  given_ids = 0;
  ToolCallIds ids(&numbered_id);
  std::set<std::pair<std::uint64_t, std::uint64_t>> begun;
  Outcome outcome;
  std::string_view piece;
  while (next_piece(piece)) {
    const bool was_done = decoder.done();
    auto chunks = decoder.feed(piece);
    if (!chunks) {
      outcome.end = chunks.error().code;
      if (decoder.feed("data: 1\n\n")) fail("a failed decoder went on", outcome.end);
      if (decoder.finish()) fail("a failed decoder finished", outcome.end);
      return outcome;
    }
    if (was_done && !chunks->empty()) fail("chunks after the end", piece);
    for (auto& chunk : *chunks) {
      if (chunk.is_object() && chunk.get_object().contains("error")) fail("an error chunk passed", piece);
      roles.name_first(chunk);
      json::Value named = chunk;
      again.name_first(named);
      if (named != chunk) fail("a named chunk was named again", json::write_compact(chunk));
      ids.name_calls(chunk);
      check_call_ids(chunk, begun);
      outcome.chunks += json::write_compact(chunk);
      outcome.chunks += '\n';
    }
  }
  const auto end = decoder.finish();
  outcome.end = end ? "done" : end.error().code;
  if (end.has_value() != decoder.done()) fail("finish disagrees with done", outcome.end);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes give the piece sizes, cycling.
  const std::size_t first = data[0] % 17 + 1;
  const std::size_t second = data[1] % 5 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  bool given = false;
  const Outcome whole = run([&](std::string_view& piece) {
    if (given) return false;
    piece = stream;
    given = true;
    return true;
  });
  std::size_t at = 0;
  bool odd = false;
  const Outcome cut = run([&](std::string_view& piece) {
    if (at >= stream.size()) return false;
    const std::size_t length = (odd = !odd) ? first : second;
    piece = stream.substr(at, length);
    at += piece.size();
    return true;
  });
  if (whole.chunks != cut.chunks || whole.end != cut.end) fail("cutting changed the outcome", stream);
  return 0;
}
