/*
 * Turns the bytes of an engine's event stream into parsed JSON chunks, and fills in roles and tool
 * call ids that such chunks lack. EngineStreamDecoder::feed appends each piece to a buffer,
 * next_event finds where an event ends, and take_event checks, joins and parses its data lines.
 * The first failure is kept and ends decoding, and "[DONE]" ends it normally. ChoiceRoles and
 * ToolCallIds remember what earlier chunks held, so one object of each must see a stream's chunks
 * in order. The remaining functions measure a value's memory and its answer text with sums that
 * saturate.
 */
#include "ai-core/engine/engine_stream.hpp"

#include <algorithm>
#include <limits>

#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

constexpr std::uint64_t value_cost = 72;
constexpr std::uint64_t member_cost = 64;
constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// Both helpers test against the limit before they compute, since unsigned arithmetic would wrap to
// a small number and let a huge value pass a size check.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > saturated - b ? saturated : a + b; }
std::uint64_t times(std::uint64_t a, std::uint64_t b) { return b != 0 && a > saturated / b ? saturated : a * b; }

ApiError stream_error(std::string_view code) { return api_error_unavailable(code); }

}  // namespace

void ChoiceRoles::name_first(json::Value& chunk) {
  json::Object* object = chunk.if_object();
  json::Value* choices = object != nullptr ? object->if_contains("choices") : nullptr;
  if (choices == nullptr || !choices->is_array()) return;
  for (json::Value& choice : choices->get_array()) {
    json::Object* fields = choice.if_object();
    const json::Value* index = fields != nullptr ? fields->if_contains("index") : nullptr;
    if (index == nullptr || !index->is_number()) continue;
    std::error_code not_whole;
    const auto number = index->to_number<std::uint64_t>(not_whole);
    if (not_whole || std::find(begun_.begin(), begun_.end(), number) != begun_.end()) continue;
    // The choice counts as begun even when this chunk has no delta object, so a later chunk of it
    // is never given a role.
    begun_.push_back(number);
    json::Value* delta = fields->if_contains("delta");
    if (delta == nullptr || !delta->is_object() || delta->get_object().contains("role")) continue;
    // A Boost.JSON object appends new members at its end, so the delta is rebuilt to get the role
    // in front of the members it already had.
    json::Object named;
    named.reserve(delta->get_object().size() + 1);
    named.emplace("role", "assistant");
    for (const auto& member : delta->get_object()) named.emplace(member.key(), member.value());
    *delta = std::move(named);
  }
}

namespace {

bool names_an_id(const json::Value* id) { return id != nullptr && id->is_string() && !id->get_string().empty(); }

// The call list of each choice's delta (streamed) or message (whole), with
// the choice's index.
template <class F>
void each_choice_calls(json::Value& answer, std::string_view part, F&& on_calls) {
  json::Value* choices = answer.is_object() ? answer.get_object().if_contains("choices") : nullptr;
  if (choices == nullptr || !choices->is_array()) return;
  std::uint64_t position = 0;
  for (json::Value& choice : choices->get_array()) {
    const std::uint64_t at = position++;
    json::Object* fields = choice.if_object();
    json::Value* holder = fields != nullptr ? fields->if_contains(part) : nullptr;
    json::Value* calls =
        holder != nullptr && holder->is_object() ? holder->get_object().if_contains("tool_calls") : nullptr;
    if (calls == nullptr || !calls->is_array()) continue;
    // A choice without a usable index goes by its position in the array, counted from 0 and
    // including entries that were skipped.
    const auto index = json::non_negative_integer(json::member_or_null(*fields, "index"));
    on_calls(index.value_or(at), calls->get_array());
  }
}

}  // namespace

ToolCallIds::ToolCallIds(NewId new_id) : new_id_(new_id) {}

void ToolCallIds::name_calls(json::Value& chunk) {
  each_choice_calls(chunk, "delta", [&](std::uint64_t choice, json::Array& calls) {
    for (json::Value& call : calls) {
      json::Object* fields = call.if_object();
      const auto index =
          fields != nullptr ? json::non_negative_integer(json::member_or_null(*fields, "index")) : std::nullopt;
      if (!index) continue;  // out of form: the stream's reader judges it
      // try_emplace tells whether this is the call's first delta, and leaves the entry without an
      // id until one has to be made. An entry that stays empty marks a call the engine named
      // itself.
      auto [seen, first] = seen_.try_emplace({choice, *index});
      json::Value* id = fields->if_contains("id");
      if (first && !names_an_id(id)) seen->second = new_id_();
      // Take a call whose first delta has no id: it gets a new one. A later delta with an empty id
      // gets that same id, while a later delta without the member is left without it.
      if (seen->second && (first || id != nullptr)) (*fields)["id"] = *seen->second;
    }
  });
}

void give_tool_call_ids(json::Value& completion, ToolCallIds::NewId new_id) {
  each_choice_calls(completion, "message", [&](std::uint64_t, json::Array& calls) {
    for (json::Value& call : calls)
      if (json::Object* fields = call.if_object(); fields != nullptr && !names_an_id(fields->if_contains("id")))
        (*fields)["id"] = new_id();
  });
}

// Walks the value recursively. For example, {"a":[1,2]} with no spare array slots costs 72 for the
// object, 1 + 64 for the member, and 72 + 2 * 72 for the array with its numbers: 353 in all.
std::uint64_t json_value_footprint(const json::Value& value) {
  std::uint64_t total = value_cost;
  switch (value.kind()) {
    case boost::json::kind::string: return add(total, value.get_string().size());
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      total = add(total, times(value_cost, array.capacity() - array.size()));
      for (const auto& element : array) total = add(total, json_value_footprint(element));
      return total;
    }
    case boost::json::kind::object:
      for (const auto& member : value.get_object())
        total = add(total, add(add(member.key().size(), member_cost), json_value_footprint(member.value())));
      return total;
    default: return total;
  }
}

namespace {

// Only string values count, at any depth; member names, numbers and booleans add nothing.
// {"content":"abc","n":5} gives 3.
std::uint64_t string_bytes(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: return value.get_string().size();
    case boost::json::kind::array: {
      std::uint64_t total = 0;
      for (const auto& element : value.get_array()) total = add(total, string_bytes(element));
      return total;
    }
    case boost::json::kind::object: {
      std::uint64_t total = 0;
      for (const auto& member : value.get_object()) total = add(total, string_bytes(member.value()));
      return total;
    }
    default: return 0;
  }
}

}  // namespace

std::uint64_t chunk_answer_bytes(const json::Value& chunk) {
  const json::Value* choices = json::member(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) return 0;
  std::uint64_t total = 0;
  for (const json::Value& choice : choices->get_array())
    if (const json::Value* delta = json::member(choice, "delta")) total = add(total, string_bytes(*delta));
  return total;
}

namespace {

// The rests of the event's lines that begin with `field`, leading white space removed.
std::vector<std::string_view> field_values(std::string_view event, std::string_view field) {
  std::vector<std::string_view> values;
  while (!event.empty()) {
    const std::size_t end = event.find('\n');
    std::string_view line = event.substr(0, end);
    event = end == std::string_view::npos ? std::string_view{} : event.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(field)) values.push_back(trim_leading_unicode_whitespace(line.substr(field.size())));
  }
  return values;
}

// The engine reports a failure inside a stream as an "error:" line holding an object.
bool reports_error(std::string_view event) {
  for (const auto rest : field_values(event, "error:")) {
    const auto value = json::parse_value(rest);
    if (value && value->is_object()) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> collect_sse_data(std::string_view event) { return field_values(event, "data:"); }

// The length returned is counted from head_, not from the start of the buffer.
std::optional<std::pair<std::size_t, std::size_t>> EngineStreamDecoder::next_event() {
  const std::string_view pending(buffer_);
  const std::size_t from = std::max(searched_, head_);
  // Whichever blank line comes first ends the event.
  const std::size_t lf = pending.find("\n\n", from);
  const std::size_t crlf = pending.find("\r\n\r\n", from);
  if (lf == std::string_view::npos && crlf == std::string_view::npos) {
    // The longest delimiter has four bytes, so up to three of them may already be here with the
    // rest still to come. The next search starts that far back, and older bytes are not scanned
    // again.
    searched_ = pending.size() >= 3 ? std::max(from, pending.size() - 3) : from;
    return std::nullopt;
  }
  // npos is the largest size_t, so this comparison also picks the right delimiter when only one of
  // them was found.
  if (lf <= crlf) return std::pair{lf - head_, std::size_t{2}};
  return std::pair{crlf - head_, std::size_t{4}};
}

Result<void> EngineStreamDecoder::take_event(std::string_view event, std::vector<json::Value>& chunks) {
  if (!json::is_valid_utf8(event)) return std::unexpected(stream_error("INVALID_ENGINE_STREAM"));
  if (reports_error(event)) return std::unexpected(stream_error("ENGINE_STREAM_FAILED"));
  std::string data;
  bool first = true;
  for (const auto payload : collect_sse_data(event)) {
    // Several data lines form one payload with line feeds between them, so a JSON document may
    // span lines.
    if (!first) data.push_back('\n');
    first = false;
    data.append(payload);
  }
  // An event without data, such as a comment sent to keep the connection open, yields no chunk and
  // is no error.
  if (data.empty()) return {};
  // This end marker is not valid JSON, so it has to be recognised before parsing.
  if (data == "[DONE]") {
    done_ = true;
    return {};
  }
  auto chunk = json::parse_value(data);
  if (!chunk) return std::unexpected(stream_error("INVALID_ENGINE_STREAM"));
  if (chunk->is_object() && chunk->get_object().contains("error"))
    return std::unexpected(stream_error("ENGINE_STREAM_FAILED"));
  if (json_value_footprint(*chunk) > chunk_footprint_limit) return std::unexpected(stream_error("RESULT_TOO_LARGE"));
  chunks.push_back(std::move(*chunk));
  return {};
}

// An unfinished event of exactly the limit may still be followed by its
// delimiter, whatever way the pieces happen to be cut.
bool EngineStreamDecoder::may_still_end_in_time() const {
  const std::string_view pending = std::string_view(buffer_).substr(head_);
  if (pending.size() <= event_limit) return true;
  // With exactly event_limit bytes followed by "\r\n\r", the event can still end within the limit;
  // followed by "x", it cannot.
  const std::string_view tail = pending.substr(event_limit);
  return std::string_view("\r\n\r\n").starts_with(tail) || std::string_view("\n\n").starts_with(tail);
}

Result<std::vector<json::Value>> EngineStreamDecoder::feed(std::string_view piece) {
  if (failure_) return std::unexpected(*failure_);
  std::vector<json::Value> chunks;
  if (done_) return chunks;
  buffer_.append(piece);
  while (!done_ && !failure_) {
    const auto event = next_event();
    if (!event) {
      if (!may_still_end_in_time()) failure_ = stream_error("INVALID_ENGINE_STREAM");
      break;
    }
    const auto [length, delimiter] = *event;
    if (length > event_limit) {
      failure_ = stream_error("INVALID_ENGINE_STREAM");
      break;
    }
    // This view points into buffer_, so the loop only moves head_ forward and leaves erasing to
    // the end. That also moves the remaining bytes once per piece instead of once per event.
    const std::string_view text = std::string_view(buffer_).substr(head_, length);
    if (auto taken = take_event(text, chunks); !taken) failure_ = taken.error();
    head_ += length + delimiter;
  }
  if (done_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_ = searched_ = 0;
  } else {
    buffer_.erase(0, head_);
    // Offsets shift with the erased bytes: with 100 bytes cut, a searched_ of 140 becomes 40. It
    // can lie below head_ when a failure stopped the loop before another search, hence the floor
    // of 0.
    searched_ = searched_ > head_ ? searched_ - head_ : 0;
    head_ = 0;
  }
  // Chunks completed before the failure are returned as a success; failure_ stays set, so the next
  // call or finish reports it.
  if (failure_ && chunks.empty()) return std::unexpected(*failure_);
  return chunks;
}

Result<void> EngineStreamDecoder::finish() const {
  if (failure_) return std::unexpected(*failure_);
  if (!done_) return std::unexpected(stream_error("ENGINE_STREAM_INTERRUPTED"));
  return {};
}

}  // namespace tavrin
