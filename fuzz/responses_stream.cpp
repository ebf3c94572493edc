// Engine chunks, one JSON text a line, through the Responses stream parser
// and the object builder: the events must announce every item the object
// holds, in the object's order, and the deltas must add up to its texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/inference/engine_stream_parser.hpp"
#include "ai-core/inference/responses_events.hpp"
#include "ai-server/inference/responses_object.hpp"

namespace {

using namespace tavrin;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string text_of(const json::Value& value) { return value.is_string() ? std::string(value.get_string()) : ""; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The same "J" goes to the object builder below, since the ids from both sides are compared with
  // each other.
  EngineStreamState state("J");
  std::vector<std::string> announced;
  std::map<std::string, std::string> deltas;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    // A last line without a newline leaves end at npos, and npos + 1 would wrap to 0, remove
    // nothing and loop forever. For "ab\ncd" the first pass removes 3 bytes and the second the
    // remaining 2.
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    auto chunk = json::parse_value(line);
    // A line that is not JSON is skipped and the state kept, while a chunk the parser refuses ends
    // the run.
    if (!chunk) continue;
    auto events = parse_engine_stream_chunk(state, *chunk);
    if (!events) return 0;
    for (const json::Value& event : *events) {
      const std::string type = text_of(event.at("type"));
      if (type == "response.output_item.added") {
        const std::string id = text_of(event.at("item").at("id"));
        // The index is compared before the id is stored, so the first item must say 0 and the
        // second 1.
        if (event.at("output_index") != announced.size()) fail("output index out of turn", id);
        announced.push_back(id);
      } else {
        const json::Value& id = event.at("item_id");
        if (std::find(announced.begin(), announced.end(), text_of(id)) == announced.end())
          fail("a delta for an unannounced item", text_of(id));
        // A content part opens its text; only the delta events carry pieces of it.
        if (const json::Value* delta = event.as_object().if_contains("delta")) deltas[text_of(id)] += text_of(*delta);
      }
    }
  }
  auto completion = finish_engine_stream(std::move(state));
  if (!completion) return 0;
  InferenceTarget target;
  target.qualification = *json::parse_value(R"({"continuity":true})");
  const json::Value request = *json::parse_value(R"({"model":"m","_tavrin_responses":{"verified_key":true}})");
  auto built = server::build_responses_object_with(
      "J", request, target, 1, *completion, 2, [](const json::Value&) -> Result<std::string> { return "t"; });
  if (!built) return 0;
  std::vector<std::string> ids;
  for (const json::Value& item : built->at("output").as_array()) {
    // Reasoning items stay out of ids, so the order check below passes only if the stream
    // announced none of them.
    if (item.at("type") == "reasoning") continue;
    const std::string id = text_of(item.at("id"));
    ids.push_back(id);
    const std::string whole =
        item.at("type") == "message" ? text_of(item.at("content").at(0).at("text")) : text_of(item.at("arguments"));
    // An item that had no delta gets an empty entry here, which matches only an empty text or
    // empty arguments.
    if (deltas[id] != whole) fail("deltas differ from the whole", id);
  }
  // Comparing whole vectors also catches an item that was announced but is absent from the object,
  // or the reverse.
  if (ids != announced) fail("object order differs from the stream", json::write_compact(*built));
  const std::set<std::string, std::less<>> seen(announced.begin(), announced.end());
  // Given the ids already streamed, the builder's events may still announce reasoning items, but
  // no others.
  for (const json::Value& event : responses_event_items(*built, seen))
    if (event.at("type") == "response.output_item.added" && event.at("item").at("type") != "reasoning")
      fail("an announced item announced again", json::write_compact(event));
  return 0;
}
