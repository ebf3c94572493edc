/*
 * Turns the scenario's JSON text into a Scenario, or into a message naming the first fault met.
 * Small readers each check one kind of value and return it or a fault; tables pair member names
 * with readers bound to fields, and one walk over an object looks up each member in its table. A
 * field whose member is absent is never touched, so it keeps the default from its declaration.
 * Nested objects, such as the listing, the tool call and the devices, go through the same walk
 * with tables of their own.
 */
#include "test-support/standin_scenario.hpp"

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <system_error>

#include "ai-core/json/json.hpp"

namespace tavrin::standin {
namespace {

using json::Value;

using Fault = std::unexpected<std::string>;

// The parser may hold an integer as signed or unsigned, so both forms are tried. A negative number
// fails, and so does one held as a double, such as 1.5.
std::expected<std::uint64_t, std::string> read_count(const Value& value, std::string_view name) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return Fault(std::string(name) + ": a non-negative integer");
}

std::expected<int, std::string> read_exit_status(const Value& value, std::string_view name) {
  auto n = read_count(value, name);
  // The test for a failed read comes first, as *n holds a value only when it succeeded. Either
  // failure gives this one message, so 256 and "1" read alike to the test's author.
  if (!n || *n > 255) return Fault(std::string(name) + ": an exit status from 0 to 255");
  return static_cast<int>(*n);
}

std::expected<bool, std::string> read_flag(const Value& value, std::string_view name) {
  if (const auto* b = value.if_bool()) return *b;
  return Fault(std::string(name) + ": true or false");
}

std::expected<std::string, std::string> read_text(const Value& value, std::string_view name) {
  if (const auto* s = value.if_string()) return std::string(*s);
  return Fault(std::string(name) + ": a text");
}

std::expected<double, std::string> read_mib(const Value& value, std::string_view name) {
  if (!value.is_number()) return Fault(std::string(name) + ": a number");
  return value.to_number<double>();
}

// Collects six bits a character and emits a byte whenever eight are there. For "TWE=" the padding
// goes first; T (19) and W (22) make 1238 with 12 bits, of which the upper eight are 77, 'M', and
// four stay; E (4) brings them to ten, giving 97, 'a', with two left over. The plain and the
// URL-safe alphabets are both taken, even mixed; any other character, a space or line feed
// included, fails.
std::optional<std::string> decode_base64(std::string_view text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Bits already emitted are not cleared: they move up and out of the unsigned value, and the
    // mask below keeps them from the next byte.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if (count >= 6) return std::nullopt;  // one lone character cannot end a quantum
  return out;
}

// Calls itself for the parts of a list, so lists may nest: ["a", {"text": "b", "repeat": 3}] gives
// "abbb". Every depth reports under the same name, so a fault tells the scenario member but not
// the position in the list.
std::expected<std::string, std::string> read_bytes(const Value& value, std::string_view name) {
  if (const auto* s = value.if_string()) return std::string(*s);
  if (const auto* a = value.if_array()) {
    std::string out;
    for (const auto& part : *a) {
      auto piece = read_bytes(part, name);
      if (!piece) return piece;
      out += *piece;
    }
    return out;
  }
  const auto* o = value.if_object();
  if (o == nullptr) return Fault(std::string(name) + ": bytes (a text, {text|base64, repeat} or a list of them)");
  std::optional<std::string> unit;
  std::uint64_t repeat = 1;
  // Members may come in any order, so the repeat is only noted here and applied after the loop. If
  // text and base64 are both given, the one met last wins. A text or base64 that is not a string
  // matches neither branch and is reported as an unknown member.
  for (const auto& member : *o) {
    if (member.key() == "text" && member.value().is_string()) {
      unit = std::string(member.value().get_string());
    } else if (member.key() == "base64" && member.value().is_string()) {
      unit = decode_base64(member.value().get_string());
      if (!unit) return Fault(std::string(name) + ": base64 that does not decode");
    } else if (member.key() == "repeat") {
      auto n = read_count(member.value(), name);
      if (!n) return std::unexpected(n.error());
      repeat = *n;
    } else {
      return Fault(std::string(name) + ": unknown bytes member " + std::string(member.key()));
    }
  }
  // The optional tells a missing unit from an empty one: {"repeat": 2} is a fault, while {"text":
  // ""} gives no bytes. A repeat of 0 gives none either.
  if (!unit) return Fault(std::string(name) + ": bytes need text or base64");
  std::string out;
  out.reserve(unit->size() * repeat);
  for (std::uint64_t i = 0; i < repeat; ++i) out += *unit;
  return out;
}

// Keeps the elements apart where read_bytes would join them: ["a", "b"] gives two entries here and
// "ab" there. An element that is itself a list is still joined into one entry.
std::expected<std::vector<std::string>, std::string> read_bytes_list(const Value& value, std::string_view name) {
  const auto* a = value.if_array();
  if (a == nullptr) return Fault(std::string(name) + ": a list of bytes");
  std::vector<std::string> out;
  for (const auto& element : *a) {
    auto bytes = read_bytes(element, name);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

// Reads each member of `object` through the reader named for it; any other
// member is a fault.
using MemberReader = std::function<std::expected<void, std::string>(const Value&)>;

// Stops at the first fault, when readers of earlier members have already stored their values, so a
// caller must drop the targets on failure. The keys are views and have to outlive the table; the
// callers use literals.
std::expected<void, std::string> read_members(const Value& value, std::string_view name,
                                              const std::map<std::string_view, MemberReader>& readers) {
  const auto* object = value.if_object();
  if (object == nullptr) return Fault(std::string(name) + ": an object");
  for (const auto& member : *object) {
    const auto reader = readers.find(member.key());
    if (reader == readers.end()) return Fault("unknown member " + std::string(name) + "." + std::string(member.key()));
    if (auto read = reader->second(member.value()); !read) return read;
  }
  return {};
}

// A reader that stores what `read` gives into `target`.
template <typename T, typename Read>
MemberReader into(T& target, Read read, std::string_view name) {
  // Holds the target by reference and the name as a view, so both must outlive the reader. The
  // plain assignment lets one reader serve a field of type T and an optional of T, which is
  // thereby set. On a fault the target keeps its old value.
  return [&target, read, name](const Value& value) -> std::expected<void, std::string> {
    auto got = read(value, name);
    if (!got) return std::unexpected(got.error());
    target = std::move(*got);
    return {};
  };
}

// The list replaces the default device rather than adding to it: [] leaves no device, and [{}]
// leaves one with every default. The table is built anew for each element because its readers
// point into that element's own device.
std::expected<std::vector<ScenarioDevice>, std::string> read_devices(const Value& value, std::string_view name) {
  const auto* a = value.if_array();
  if (a == nullptr) return Fault(std::string(name) + ": a list of devices");
  std::vector<ScenarioDevice> devices;
  for (const auto& element : *a) {
    ScenarioDevice device;
    auto read = read_members(element, name,
                             {{"name", into(device.name, read_text, "devices.name")},
                              {"description", into(device.description, read_text, "devices.description")},
                              {"bus_id", into(device.bus_id, read_text, "devices.bus_id")},
                              {"total_mib", into(device.total_mib, read_count, "devices.total_mib")},
                              {"free_mib", into(device.free_mib, read_count, "devices.free_mib")}});
    if (!read) return std::unexpected(read.error());
    devices.push_back(std::move(device));
  }
  return devices;
}

// The reader's result is cast to T, which narrows a status from 64 bits to unsigned; its range
// check has to come before that. A fault names the whole map, not the path at which it arose.
template <typename T, typename Read>
std::expected<std::map<std::string, T>, std::string> read_path_map(const Value& value, std::string_view name,
                                                                   Read read) {
  const auto* object = value.if_object();
  if (object == nullptr) return Fault(std::string(name) + ": an object keyed by path");
  std::map<std::string, T> out;
  for (const auto& member : *object) {
    auto got = read(member.value(), name);
    if (!got) return std::unexpected(got.error());
    out[std::string(member.key())] = static_cast<T>(*got);
  }
  return out;
}

// Stays 64 bits wide for read_path_map, which does its own narrowing; read_status narrows for the
// single fields.
std::expected<std::uint64_t, std::string> read_http_status(const Value& value, std::string_view name) {
  auto n = read_count(value, name);
  if (!n || *n < 100 || *n > 599) return Fault(std::string(name) + ": an HTTP status from 100 to 599");
  return *n;
}

std::expected<unsigned, std::string> read_status(const Value& value, std::string_view name) {
  auto status = read_http_status(value, name);
  if (!status) return std::unexpected(status.error());
  return static_cast<unsigned>(*status);
}

std::expected<unsigned, std::string> read_layers(const Value& value, std::string_view name) {
  auto n = read_count(value, name);
  // Checked before the cast, which would otherwise wrap: with a 32-bit unsigned, 4294967296 layers
  // would become 0.
  if (!n || *n > std::numeric_limits<unsigned>::max()) return Fault(std::string(name) + ": a layer count");
  return static_cast<unsigned>(*n);
}

}  // namespace

std::expected<Scenario, std::string> parse_scenario(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return Fault("scenario is not JSON: " + value.error().diagnostic());
  // Declared before the tables, since their readers write straight into its fields. When a fault
  // ends the walk, this half-filled object is dropped and only the message is returned.
  Scenario s;
  const std::map<std::string_view, MemberReader> listing_readers{
      {"stdout", into(s.listing.standard_output, read_bytes, "listing.stdout")},
      {"stderr", into(s.listing.standard_error, read_bytes, "listing.stderr")},
      {"exit_status", into(s.listing.exit_status, read_exit_status, "listing.exit_status")},
      {"sleep_ms", into(s.listing.sleep_ms, read_count, "listing.sleep_ms")}};
  // Filled apart from the scenario, whose optional tool call must stay unset unless the member is
  // present. An empty object is enough to set it, with the empty id and "{}" as arguments.
  ScenarioToolCall call;
  const std::map<std::string_view, MemberReader> tool_call_readers{
      {"id", into(call.id, read_text, "tool_call.id")},
      {"arguments", into(call.arguments, read_text, "tool_call.arguments")}};
  const std::map<std::string_view, MemberReader> readers{
      {"loading_ms", into(s.loading_ms, read_count, "loading_ms")},
      {"loading_answers", into(s.loading_answers, read_count, "loading_answers")},
      {"never_ready", into(s.never_ready, read_flag, "never_ready")},
      {"exit_at_start_status", into(s.exit_at_start_status, read_exit_status, "exit_at_start_status")},
      {"exit_trigger", into(s.exit_trigger, read_text, "exit_trigger")},
      {"exit_trigger_status", into(s.exit_trigger_status, read_exit_status, "exit_trigger_status")},
      {"listen_delay_ms", into(s.listen_delay_ms, read_count, "listen_delay_ms")},
      {"port_thief", into(s.port_thief, read_flag, "port_thief")},
      {"sigterm_status", into(s.sigterm_status, read_exit_status, "sigterm_status")},
      {"status",
       [&s](const Value& v) -> std::expected<void, std::string> {
         // Written out because read_path_map needs its value type and a reader for each entry,
         // which does not fit the two-argument reader that into expects.
         auto got = read_path_map<unsigned>(v, "status", read_http_status);
         if (!got) return std::unexpected(got.error());
         s.status = std::move(*got);
         return {};
       }},
      {"body",
       [&s](const Value& v) -> std::expected<void, std::string> {
         auto got = read_path_map<std::string>(v, "body", read_bytes);
         if (!got) return std::unexpected(got.error());
         s.body = std::move(*got);
         return {};
       }},
      {"vision", into(s.vision, read_flag, "vision")},
      {"media_marker", into(s.media_marker, read_text, "media_marker")},
      {"prompt_tokens", into(s.prompt_tokens, read_count, "prompt_tokens")},
      {"answer", into(s.answer, read_text, "answer")},
      {"chunks", into(s.chunks, read_count, "chunks")},
      {"chunk_interval_ms", into(s.chunk_interval_ms, read_count, "chunk_interval_ms")},
      {"chunk_interval_us", into(s.chunk_interval_us, read_count, "chunk_interval_us")},
      {"prompt_ms", into(s.prompt_ms, read_count, "prompt_ms")},
      {"prompt_batches", into(s.prompt_batches, read_count, "prompt_batches")},
      {"prompt_token_us", into(s.prompt_token_us, read_count, "prompt_token_us")},
      {"stream_pieces", into(s.stream_pieces, read_bytes_list, "stream_pieces")},
      {"piece_interval_ms", into(s.piece_interval_ms, read_count, "piece_interval_ms")},
      {"stream_cut", into(s.stream_cut, read_flag, "stream_cut")},
      {"record_deltas", into(s.record_deltas, read_flag, "record_deltas")},
      {"hang_after_deltas", into(s.hang_after_deltas, read_count, "hang_after_deltas")},
      {"stall_after_deltas", into(s.stall_after_deltas, read_count, "stall_after_deltas")},
      {"hold_after_deltas", into(s.hold_after_deltas, read_count, "hold_after_deltas")},
      {"spin_after_deltas", into(s.spin_after_deltas, read_count, "spin_after_deltas")},
      {"hold_file", into(s.hold_file, read_text, "hold_file")},
      {"page_model", into(s.page_model, read_flag, "page_model")},
      {"refuse_text", into(s.refuse_text, read_text, "refuse_text")},
      {"stream_tools_status", into(s.stream_tools_status, read_status, "stream_tools_status")},
      {"tool_description_status", into(s.tool_description_status, read_status, "tool_description_status")},
      {"content_required_status", into(s.content_required_status, read_status, "content_required_status")},
      {"tool_call",
       [&](const Value& v) -> std::expected<void, std::string> {
         // The copy below is made only once every member has been read.
         if (auto read = read_members(v, "tool_call", tool_call_readers); !read) return read;
         s.tool_call = call;
         return {};
       }},
      {"ill_after_refusal", into(s.ill_after_refusal, read_flag, "ill_after_refusal")},
      {"devices", into(s.devices, read_devices, "devices")},
      {"layers", into(s.layers, read_layers, "layers")},
      {"model_buffer_mib", into(s.model_buffer_mib, read_mib, "model_buffer_mib")},
      {"kv_buffer_mib", into(s.kv_buffer_mib, read_mib, "kv_buffer_mib")},
      {"oom_above_layers", into(s.oom_above_layers, read_layers, "oom_above_layers")},
      {"default_log_lines", into(s.default_log_lines, read_flag, "default_log_lines")},
      {"log_lines", into(s.log_lines, read_bytes_list, "log_lines")},
      {"listing", [&listing_readers](const Value& v) { return read_members(v, "listing", listing_readers); }}};
  // A text that is valid JSON but no object, such as a list, is refused here as "scenario: an
  // object".
  if (auto read = read_members(*value, "scenario", readers); !read) return std::unexpected(read.error());
  return s;
}

// Only a missing file gives the defaults. An empty one goes to the parser and is refused, as empty
// text is not JSON.
std::expected<Scenario, std::string> load_scenario(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return Scenario{};
  // Opened as binary so that the parser gets the file's bytes unchanged.
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fault("cannot read " + file.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_scenario(text);
}

}  // namespace tavrin::standin
