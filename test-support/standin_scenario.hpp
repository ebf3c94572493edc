#pragma once
// The stand-in engine's scenario: what a test asks of it, read from
// `standin-scenario.json` beside the executable. A missing file means every
// default; an unknown member or a wrong type refuses to start (exit 3), so a
// misspelt scenario cannot pass silently.
//
// Bytes (written `bytes` below) are a JSON text taken as its UTF-8 bytes, an
// object {"text": "..."} or {"base64": "..."} with an optional "repeat" count
// (default 1), or an array of such values joined in order. This is how a test
// sends bad UTF-8, control characters, oversize replies or floods.
//
// Members, all optional:
//   loading_ms              /health answers 503 until this long after start (0)
//   loading_answers         /health answers 503 to this many requests first, however
//                           soon after start they come (0)
//   never_ready             /health answers 503 for ever (false)
//   exit_at_start_status    exit with this status after the log lines, before listening
//   exit_trigger            once ready, exit as soon as a file of this name lies
//                           beside the executable (looked for every 10 ms), when the
//                           test says ...
//   exit_trigger_status     ... with this status (1)
//   listen_delay_ms         listen only this long after the log lines (0)
//   port_thief              do not listen; a separate process (another session)
//                           holds the port, answers 200 to everything and records
//                           each request in `standin-thief-record.jsonl` (false)
//   sigterm_status          exit status on SIGTERM (none: ended by SIGABRT, as
//                           llama-server is, which a shell reports as 134)
//   status                  {path: HTTP status} answered instead, after the key check,
//                           with a small JSON error body unless `body` names one
//   body                    {path: bytes} answered instead (status 200 unless `status` names one)
//   vision                  /props modalities.vision (false: true when started with --mmproj,
//                           as llama-server sees once its projector is loaded)
//   media_marker            /props media_marker ("<__media__>")
//   prompt_tokens           tokens of any prompt, for /tokenize, input_tokens and
//                           usage (default: one per 4 bytes of the text, at least 1)
//   answer                  the assistant's text ("Hello from the stand-in engine.")
//   chunks                  content deltas the answer is cut into (3); a request's
//                           max_tokens cuts it to as many, as the engine cuts an answer
//   chunk_interval_ms       pause before each content delta, also for a plain answer (0)
//   chunk_interval_us       more of that pause, in microseconds, for a pace finer than
//                           a millisecond (0)
//   prompt_ms               prompt reading time before the first delta; /slots shows
//                           n_decoded 0 and n_prompt_tokens_processed rising meanwhile (0)
//   prompt_batches          the decodes the prompt is read in, each taking its part
//                           of prompt_ms (10)
//   prompt_token_us         the prompt read as the engine reads one instead: this
//                           long a token, in batches of the command line's
//                           --batch-size tokens, each one decode (none)
//   stream_pieces           [bytes, ...]: the streamed body instead, each piece
//                           written as one chunk of its own (a flood is a piece with "repeat")
//   piece_interval_ms       pause before each stream piece (0)
//   stream_cut              end a streamed body by closing the connection, without
//                           the last chunk (false)
//   record_deltas           add {"record": "delta", text, steady_ns} to the record once
//                           each content delta is written, steady_ns the system's
//                           monotonic clock, for a reader timing the deltas' way (false)
//   hang_after_deltas       after this many content deltas of a streamed answer the
//                           whole engine stops answering, /health included, until
//                           it is killed (never)
//   stall_after_deltas      after this many content deltas of a streamed answer the
//                           decode that follows never ends: /health still answers,
//                           /metrics and /slots wait for the decode, as a wedged
//                           computation looks from outside (never)
//   hold_after_deltas       the same, but the computing thread then reads `hold_file`,
//                           which a test serves from a file system that does not
//                           answer: the thread is held in the kernel, and once killed
//                           the process cannot end until the read returns (never)
//   hold_file               the file of hold_after_deltas (an absolute path)
//   spin_after_deltas       the same as stall_after_deltas, but the computing thread
//                           goes on using CPU time, as a wedged engine's busy loop
//                           does, for ever (never)
//   page_model              map the --model file at the start and, in each decode,
//                           read a byte of each of its pages, as a CPU backend
//                           reads its mapped weights: a decode lasts until they
//                           are all read, which is slow where the file's pages
//                           were dropped and come from a slow disk (false)
//   refuse_text             a chat completion whose messages contain this text is
//                           answered 400, as an engine refuses one bad request (none)
//   stream_tools_status     a streamed chat completion with a non-empty `tools` list is
//                           answered this status and the message "Cannot use tools with
//                           stream", as some engine builds answer it, and the engine
//                           serves on (none)
//   tool_description_status a chat body (template, count or completion) with a tool
//                           whose function has no description is answered this status
//                           with llama-server's message "Failed to parse tools: ...
//                           key 'description' not found", and the engine serves on (none)
//   content_required_status a chat body with an assistant message that has `tool_calls`
//                           and no `content` member is answered this status with
//                           llama-server's message "Failed to parse messages: Expected
//                           'content' ...", and the engine serves on (none)
//   tool_call               {id (""), arguments ("{}")}: a chat completion with a non-empty
//                           `tools` list whose last message is not a tool's is answered,
//                           plain or streamed, by a call of the first tool with this id
//                           (llama-server gives an empty one) and these arguments; one
//                           after a tool's answer by `answer` (none)
//   ill_after_refusal       after that answer, or one of `status` of 400 or more,
//                           /health answers 500 (false)
//   devices                 [{name, description, bus_id, total_mib, free_mib}]
//                           (one CUDA0 "Stand-in GPU", 0000:01:00.0, 24564/22994 MiB);
//                           a --device naming none of them fails the start (exit 1)
//   layers                  the model's layer count in the offload line (33)
//   model_buffer_mib        weights buffer per device (4403.49)
//   kv_buffer_mib           KV buffer per device (512.00)
//   oom_above_layers        more GPU layers than this ("auto" counts as more) on a GPU
//                           print the device's out-of-memory line and exit 1
//   default_log_lines       print the lines derived from the command line (true)
//   log_lines               [bytes, ...] printed on standard error after those, each
//                           followed by a line feed
//   listing                 for --list-devices: {stdout: bytes, stderr: bytes,
//                           exit_status (0), sleep_ms (0)}, written as given; stdout
//                           defaults to "Available devices:" and one line per device,
//                           stderr to nothing
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::standin {

inline constexpr std::string_view scenario_file_name = "standin-scenario.json";
inline constexpr std::string_view record_file_name = "standin-record.jsonl";
inline constexpr std::string_view thief_record_file_name = "standin-thief-record.jsonl";

// Exit statuses of its own: a command line it refuses, a scenario it cannot read.
inline constexpr int usage_exit_status = 2;
inline constexpr int scenario_exit_status = 3;

struct ScenarioDevice {
  std::string name = "CUDA0";
  std::string description = "Stand-in GPU";
  std::string bus_id = "0000:01:00.0";
  std::uint64_t total_mib = 24564;
  std::uint64_t free_mib = 22994;
};

struct ScenarioToolCall {
  std::string id;
  std::string arguments = "{}";
};

struct Listing {
  std::optional<std::string> standard_output;
  std::string standard_error;
  int exit_status = 0;
  std::uint64_t sleep_ms = 0;
};

struct Scenario {
  std::uint64_t loading_ms = 0;
  std::uint64_t loading_answers = 0;
  bool never_ready = false;
  std::optional<int> exit_at_start_status;
  std::optional<std::string> exit_trigger;
  int exit_trigger_status = 1;
  std::uint64_t listen_delay_ms = 0;
  bool port_thief = false;
  std::optional<int> sigterm_status;
  std::map<std::string, unsigned> status;
  std::map<std::string, std::string> body;
  bool vision = false;
  std::string media_marker = "<__media__>";
  std::optional<std::uint64_t> prompt_tokens;
  std::string answer = "Hello from the stand-in engine.";
  std::uint64_t chunks = 3;
  std::uint64_t chunk_interval_ms = 0;
  std::uint64_t chunk_interval_us = 0;
  std::uint64_t prompt_ms = 0;
  std::uint64_t prompt_batches = 10;
  std::optional<std::uint64_t> prompt_token_us;
  std::optional<std::vector<std::string>> stream_pieces;
  std::uint64_t piece_interval_ms = 0;
  bool stream_cut = false;
  bool record_deltas = false;
  std::optional<std::uint64_t> hang_after_deltas;
  std::optional<std::uint64_t> stall_after_deltas;
  std::optional<std::uint64_t> hold_after_deltas;
  std::optional<std::uint64_t> spin_after_deltas;
  std::string hold_file;
  bool page_model = false;
  std::optional<std::string> refuse_text;
  std::optional<unsigned> stream_tools_status;
  std::optional<unsigned> tool_description_status;
  std::optional<unsigned> content_required_status;
  std::optional<ScenarioToolCall> tool_call;
  bool ill_after_refusal = false;
  std::vector<ScenarioDevice> devices{ScenarioDevice{}};
  unsigned layers = 33;
  double model_buffer_mib = 4403.49;
  double kv_buffer_mib = 512.0;
  std::optional<unsigned> oom_above_layers;
  bool default_log_lines = true;
  std::vector<std::string> log_lines;
  Listing listing;
};

// The scenario of that file; defaults when it does not exist, else a message
// naming the fault.
std::expected<Scenario, std::string> load_scenario(const std::filesystem::path& file);

// The same rules over scenario text.
std::expected<Scenario, std::string> parse_scenario(std::string_view text);

}  // namespace tavrin::standin
