/*
 * Acts out the HTTP side of a language-model server from a scenario: a request is recorded,
 * routed, and answered with a ready reply, a monitoring answer or a chat completion. answer()
 * drives this: route() decides without suspending, then a completion reads its prompt and decodes
 * its tokens through MainLoop, one decode at a time. Completions update the engine's slot and
 * totals, which /slots and /metrics read. Those two routes first wait in between_decodes(), so
 * their delay follows the running decode. Computer's own thread does the visible work of a decode:
 * burning processor time, reading the mapped model's pages or blocking on a file.
 */
#include "test-support/standin_protocol.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A zero period returns without suspending, so it gives other coroutines no turn. The wait's error
// code is taken and dropped because use_awaitable would otherwise throw it. Within this namespace
// the name hides the POSIX call, which is why code that wants the real one writes ::pause().
asio::awaitable<void> pause(std::chrono::microseconds period) {
  if (period.count() == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// The code is repeated inside the body beside the HTTP status: 404 gives an "error" object with
// code 404, its message and its type.
std::string error_body(unsigned code, std::string_view message, std::string_view type) {
  return json::write_compact(json::Object{{"error", {{"code", code}, {"message", message}, {"type", type}}}});
}

constexpr std::string_view json_type = "application/json; charset=utf-8";

// True only when the write succeeded and the request allows keep-alive, which the callers pass on
// as whether the connection may carry another request.
asio::awaitable<bool> reply(beast::tcp_stream& stream, const Request& request, unsigned status, std::string body,
                            std::string_view content_type = json_type) {
  http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
  response.set(http::field::server, "tavrin-standin-engine");
  response.set(http::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  response.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && request.keep_alive();
}

// Marks the slot busy for one completion, and idle again however it ends.
class SlotRun {
 public:
  // The new id comes first because the completion's chunks build their "id" from it. The counts
  // are cleared here rather than at the end, so those of the last completion stay readable until
  // the next one starts.
  explicit SlotRun(Slot& slot) : slot_(slot) {
    ++slot_.id_task;
    slot_.is_processing = true;
    slot_.prompt_processed = 0;
    slot_.decoded = 0;
    slot_.has_next_token = true;
  }
  // Runs on the early returns too, such as when the client has gone, so no way out leaves the slot
  // marked busy. The prompt and decode counts are left as they stand.
  ~SlotRun() {
    slot_.is_processing = false;
    slot_.has_next_token = false;
  }
  SlotRun(const SlotRun&) = delete;
  SlotRun& operator=(const SlotRun&) = delete;

 private:
  Slot& slot_;
};

// Content is either a plain string or a list of parts. The parts' texts are joined with nothing
// between them and parts without a string "text" add nothing, so "a", an image and "b" give "ab".
// Null or another kind of value gives an empty text.
std::string part_text(const json::Value& content) {
  if (const auto* s = content.if_string()) return std::string(*s);
  std::string text;
  if (const auto* parts = content.if_array()) {
    for (const auto& part : *parts) {
      const auto* o = part.if_object();
      if (o == nullptr) continue;
      if (const auto* t = o->if_contains("text"); t != nullptr && t->is_string()) text += t->get_string();
    }
  }
  return text;
}

// The messages as one text, in a template of the stand-in's own.
std::optional<std::string> render_messages(const json::Value& body) {
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* messages = object->if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  std::string prompt;
  for (const auto& message : messages->get_array()) {
    const auto* m = message.if_object();
    // One message that is not an object fails the whole rendering, which route() turns into a 400.
    // A missing role or content is milder: they fall back to "user" and to an empty text.
    if (m == nullptr) return std::nullopt;
    const auto* role = m->if_contains("role");
    const auto* content = m->if_contains("content");
    // A system message "Hi" becomes "<|system|>", a line feed, "Hi" and a line feed.
    prompt += "<|" + std::string(role != nullptr && role->is_string() ? std::string_view(role->get_string()) : "user") +
              "|>\n" + (content != nullptr ? part_text(*content) : std::string()) + "\n";
  }
  const auto* generation = object->if_contains("add_generation_prompt");
  if (generation != nullptr && generation->is_bool() && generation->get_bool()) prompt += "<|assistant|>\n";
  return prompt;
}

// The scenario's fixed count wins. Otherwise a token is four bytes, rounded up, and at least one:
// 10 bytes give 13 / 4 = 3, and an empty prompt gives 3 / 4 = 0, raised to 1.
std::uint64_t prompt_tokens(const Engine& engine, std::string_view prompt) {
  if (engine.scenario.prompt_tokens) return *engine.scenario.prompt_tokens;
  return std::max<std::uint64_t>(1, (prompt.size() + 3) / 4);
}

// Only a JSON true counts: a body that is no object, an absent member, 1 or "true" all give false.
bool flag_member(const json::Value& body, std::string_view name) {
  const auto* object = body.if_object();
  const auto* member = object != nullptr ? object->if_contains(name) : nullptr;
  return member != nullptr && member->is_bool() && member->get_bool();
}

bool include_usage(const json::Value& body) {
  const auto* object = body.if_object();
  const auto* options = object != nullptr ? object->if_contains("stream_options") : nullptr;
  return options != nullptr && flag_member(*options, "include_usage");
}

// The answer cut at code-point boundaries into `count` pieces of near equal length.
std::vector<std::string> answer_pieces(const std::string& answer, std::uint64_t count) {
  // Byte offsets of the code points' starts, with the answer's end as the last entry, so there is
  // one more bound than there are points.
  std::vector<std::size_t> bounds{0};
  for (std::size_t pos = 0; pos < answer.size();) {
    // Without a code point here the position still moves on by a byte, or the loop would not end.
    if (!tavrin::next_code_point(answer, pos)) ++pos;
    bounds.push_back(pos);
  }
  const std::uint64_t points = bounds.size() - 1;
  std::vector<std::string> pieces;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Neighbouring pieces share a bound, so joined together they give the whole answer again. Five
    // points in 2 pieces are cut at 0, 2 and 5. With more pieces than points some are empty: 2
    // points in 4 pieces give sizes 0, 1, 0 and 1. A count of zero skips the loop and so the
    // division.
    const std::size_t begin = bounds[i * points / count];
    const std::size_t end = bounds[(i + 1) * points / count];
    pieces.push_back(answer.substr(begin, end - begin));
  }
  return pieces;
}

// The answer's pieces, one a token, cut at the request's max_tokens as the
// engine cuts an answer (its finish reason then "length").
struct Answer {
  std::vector<std::string> pieces;
  std::string text;
  std::string finish_reason = "stop";
};

Answer answer_for(const Scenario& s, const json::Value& body) {
  Answer answer{answer_pieces(s.answer, s.chunks), s.answer};
  const json::Value* limit = body.is_object() ? body.get_object().if_contains("max_tokens") : nullptr;
  const auto tokens = limit != nullptr ? json::non_negative_integer(*limit) : std::nullopt;
  // A limit that is absent or unreadable, or that the answer just fits, leaves it whole with
  // "stop". Of 5 pieces, max_tokens 5 keeps all with "stop", 3 keeps three with "length", and 0
  // keeps none with "length".
  if (!tokens || *tokens >= answer.pieces.size()) return answer;
  answer.pieces.resize(*tokens);
  // Rebuilt from the kept pieces, so the unstreamed answer is cut at the same place as the
  // streamed one.
  answer.text.clear();
  for (const std::string& piece : answer.pieces) answer.text += piece;
  answer.finish_reason = "length";
  return answer;
}

// The id is read from the slot, so this must be called while the completion's SlotRun is alive.
// The time is handed in so that all chunks of one completion carry the same one.
json::Object chunk_base(const Engine& engine, std::int64_t created) {
  return {{"id", "chatcmpl-standin-" + std::to_string(engine.slot.id_task)},
          {"object", "chat.completion.chunk"},
          {"created", created},
          {"model", engine.command_line.alias}};
}

// A server-sent event: one data line, ended by the blank line that makes the client deliver it.
std::string event(const json::Object& chunk) { return "data: " + json::write_compact(chunk) + "\n\n"; }

// The finish reason is null while more is to come. The chunk that closes a choice has an empty
// delta and the reason.
json::Object choice_chunk(const Engine& engine, std::int64_t created, json::Object delta, json::Value finish_reason) {
  auto chunk = chunk_base(engine, created);
  chunk["choices"] =
      json::Array{json::Object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}};
  return chunk;
}

json::Object usage(std::uint64_t prompt, std::uint64_t completion) {
  return {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
}

// Whether the client has closed its connection.
bool client_closed(beast::tcp_stream& stream) {
  char byte = 0;
  // MSG_PEEK leaves a byte that has already arrived in the socket for the next request's parser,
  // and MSG_DONTWAIT keeps the call from blocking the thread.
  const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero is the peer's orderly close. EAGAIN or EWOULDBLOCK means an open connection with nothing
  // to read, and any other error counts as closed.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// How the engine learns, between two decodes, that a request's client has
// gone: a stream's at once (its next write fails); an unstreamed one's only
// when the task's wait for its next result has run a whole second, a wait
// that each answer of the loop to a monitoring request starts again.
class ClientWatch {
 public:
  ClientWatch(const Engine& engine, beast::tcp_stream& stream, bool streamed)
      : engine_(engine), stream_(stream), streamed_(streamed), waiting_since_(std::chrono::steady_clock::now()) {}

  bool gone() {
    if (streamed_) return client_closed(stream_);
    const auto now = std::chrono::steady_clock::now();
    // A monitoring answer moves the start of the wait forward. With a wait begun at 0.0 s and an
    // answer at 0.6 s, a call at 1.2 s sees 0.6 s and returns false without looking at the socket;
    // from 1.6 s on, a call looks.
    waiting_since_ = std::max(waiting_since_, engine_.results_at);
    if (now - waiting_since_ < result_wait) return false;
    // The wait ran out: the connection is looked at, and the next wait begins.
    waiting_since_ = now;
    return client_closed(stream_);
  }

 private:
  static constexpr std::chrono::seconds result_wait{1};
  const Engine& engine_;
  beast::tcp_stream& stream_;
  bool streamed_;
  // Set at construction, so an unstreamed request's connection is first looked at a second or more
  // after its completion began.
  std::chrono::steady_clock::time_point waiting_since_;
};

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Reads the prompt in its batches, one decode each: the slot shows its
// processed count rising over prompt_ms. False when the client went meanwhile.
asio::awaitable<bool> read_prompt(Engine& engine, ClientWatch& client, std::uint64_t tokens) {
  const Scenario& s = engine.scenario;
  // By the token, as the engine reads a prompt: in batches of its
  // --batch-size, each a decode taking its tokens' time.
  const std::uint64_t batch = std::max<std::uint64_t>(1, engine.command_line.batch_size);
  // Rounded up so that a last, partly filled batch gets its decode: 1000 tokens at a batch size of
  // 512 give 1511 / 512 = 2. Without a time per token the scenario sets the number itself. Both
  // are held to at least one, as the time and the count are divided by it.
  const std::uint64_t batches = s.prompt_token_us ? std::max<std::uint64_t>(1, (tokens + batch - 1) / batch)
                                                  : std::max<std::uint64_t>(1, s.prompt_batches);
  const std::chrono::microseconds whole = s.prompt_token_us
                                              ? std::chrono::microseconds(*s.prompt_token_us * tokens)
                                              : std::chrono::milliseconds(s.prompt_ms);
  const auto began = std::chrono::steady_clock::now();
  for (std::uint64_t i = 1; i <= batches; ++i) {
    // Looked at before each batch, so a client that leaves spares the batches still to come. The
    // totals below then stay without this prompt.
    if (client.gone()) co_return false;
    // Counted as the batch is laid out, before its decode.
    engine.slot.prompt_processed = std::max<std::uint64_t>(1, tokens * i / batches);
    co_await engine.loop.decode(whole / batches);
  }
  engine.slot.prompt_processed = tokens;
  engine.prompt_tokens_total += tokens;
  // Measured, not taken from the scenario, so it includes time spent waiting for another decode or
  // for the model's pages.
  engine.prompt_seconds_total += seconds_since(began);
  co_return true;
}

// The pause before each content delta.
std::chrono::microseconds chunk_interval(const Scenario& s) {
  // The two settings add up: 20 ms and 500 us pause for 20,500 us.
  return std::chrono::milliseconds(s.chunk_interval_ms) + std::chrono::microseconds(s.chunk_interval_us);
}

// One token's decode; false when the client went before it.
asio::awaitable<bool> decode_token(Engine& engine, ClientWatch& client, std::chrono::microseconds period) {
  if (client.gone()) co_return false;
  const auto began = std::chrono::steady_clock::now();
  co_await engine.loop.decode(period);
  // Counted once decode() has returned, and so after the turn it gives to waiting monitoring
  // requests. A request abandoned before its decode counts nothing.
  ++engine.slot.decoded;
  ++engine.tokens_predicted_total;
  engine.tokens_predicted_seconds_total += seconds_since(began);
  co_return true;
}

// Writes a chunked response by hand: header() once, piece() for the parts of the body, then
// finish(). Leaving out finish() leaves the body without its last chunk, which a client can tell
// from a complete one.
class ChunkedWriter {
 public:
  explicit ChunkedWriter(beast::tcp_stream& stream) : stream_(stream) {}

  asio::awaitable<bool> header(const Request& request) {
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.set(http::field::server, "tavrin-standin-engine");
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.keep_alive(request.keep_alive());
    response.chunked(true);
    // The serializer is used for the header alone; the body's chunks then go straight to the
    // stream. It refers to the response, so both stay in this coroutine's frame until the write is
    // done.
    http::response_serializer<http::empty_body> serializer{response};
    boost::system::error_code ec;
    co_await http::async_write_header(stream_, serializer, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // One chunk per piece; an empty piece would end the body, so it is left out.
  asio::awaitable<bool> piece(std::string_view bytes) {
    if (bytes.empty()) co_return true;
    boost::system::error_code ec;
    // The chunk refers to the caller's bytes without copying them, so they must stay alive until
    // the write ends. Callers see to this by awaiting the call at once.
    const auto chunk = http::make_chunk(asio::buffer(bytes.data(), bytes.size()));
    co_await asio::async_write(stream_, chunk, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  asio::awaitable<bool> finish() {
    boost::system::error_code ec;
    // The zero-length chunk that ends the body. Only after it can the connection carry another
    // response.
    const auto last = http::make_chunk_last();
    co_await asio::async_write(stream_, last, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

 private:
  beast::tcp_stream& stream_;
};

// Null also for an empty list, so a caller with a result may take its first element. The pointer
// leads into the body, which must outlive it.
const json::Array* tools_of(const json::Value& body) {
  const json::Value* tools = body.is_object() ? body.get_object().if_contains("tools") : nullptr;
  return tools != nullptr && tools->is_array() && !tools->get_array().empty() ? &tools->get_array() : nullptr;
}

// The call the scenario answers with: of the first tool, unless the last
// message is a tool's answer.
std::optional<std::pair<ScenarioToolCall, std::string>> tool_call_for(const Engine& engine, const json::Value& body) {
  const json::Array* tools = tools_of(body);
  if (!engine.scenario.tool_call || tools == nullptr) return std::nullopt;
  // The body is known to be an object here, since tools_of() finds tools in nothing else.
  const json::Value* messages = body.get_object().if_contains("messages");
  if (messages != nullptr && messages->is_array() && !messages->get_array().empty()) {
    const json::Value& last = messages->get_array().back();
    const json::Value* role = last.is_object() ? last.get_object().if_contains("role") : nullptr;
    // The tool has been run and its result sent back, so this turn gets the text answer. Calling
    // again would keep the client going round in a loop.
    if (role != nullptr && role->is_string() && role->get_string() == "tool") return std::nullopt;
  }
  const json::Value* function = (*tools)[0].is_object() ? (*tools)[0].get_object().if_contains("function") : nullptr;
  const json::Value* name =
      function != nullptr && function->is_object() ? function->get_object().if_contains("name") : nullptr;
  // The name comes from the request, while the id and arguments come from the scenario. A tool
  // without a readable name is called with an empty one.
  std::string named = name != nullptr && name->is_string() ? std::string(name->get_string()) : "";
  return std::pair{*engine.scenario.tool_call, std::move(named)};
}

asio::awaitable<bool> stream_completion(Engine& engine, beast::tcp_stream& stream, const Request& request,
                                        const json::Value& body, std::uint64_t tokens) {
  // Lives to the end of the function, so the slot stays busy while the last bytes are written.
  SlotRun run(engine.slot);
  const auto created = static_cast<std::int64_t>(std::time(nullptr));
  ChunkedWriter writer(stream);
  ClientWatch client(engine, stream, true);
  // Sent before the prompt is read, so the client has its 200 early and nothing later can change
  // the status. From here on a failure shows only as a body that breaks off.
  if (!co_await writer.header(request)) co_return false;
  if (!co_await read_prompt(engine, client, tokens)) co_return false;
  const Scenario& s = engine.scenario;
  if (s.stream_pieces) {
    // Sent byte for byte with no event framing added, so the scenario may hold broken or split
    // events. The request's max_tokens and tools have no effect here.
    for (const auto& bytes : *s.stream_pieces) {
      if (!co_await decode_token(engine, client, std::chrono::milliseconds(s.piece_interval_ms))) co_return false;
      if (!co_await writer.piece(bytes)) co_return false;
    }
  } else if (const auto call = tool_call_for(engine, body)) {
    const auto& [given, name] = *call;
    // The events of a call are gathered and leave in a single chunk, so the client may get several
    // events from one read.
    std::string events = event(choice_chunk(engine, created, {{"role", "assistant"}, {"content", nullptr}}, nullptr));
    const json::Object opening{{"index", 0},
                               {"id", given.id},
                               {"type", "function"},
                               {"function", {{"name", name}, {"arguments", ""}}}};
    events += event(choice_chunk(engine, created, {{"tool_calls", json::Array{opening}}}, nullptr));
    // The same index as the opening, by which the client adds these arguments to that call's empty
    // ones.
    const json::Object arguments{{"index", 0}, {"function", {{"arguments", given.arguments}}}};
    events += event(choice_chunk(engine, created, {{"tool_calls", json::Array{arguments}}}, nullptr));
    events += event(choice_chunk(engine, created, {}, "tool_calls"));
    if (include_usage(body)) {
      auto chunk = chunk_base(engine, created);
      chunk["choices"] = json::Array{};
      chunk["usage"] = usage(tokens, 1);
      events += event(chunk);
    }
    events += "data: [DONE]\n\n";
    // Counted by hand because no decode runs for the call. It matches the one completion token
    // given in the usage.
    ++engine.slot.decoded;
    if (!co_await writer.piece(events)) co_return false;
  } else {
    const auto role = event(choice_chunk(engine, created, {{"role", "assistant"}, {"content", nullptr}}, nullptr));
    if (!co_await writer.piece(role)) co_return false;
    // Deltas begun so far, compared with the scenario's fault settings before the next one. A
    // setting of 2 lets two deltas out and stops before the third, and 0 stops right after the
    // role chunk. A setting equal to the number of pieces is not reached, since the loop has ended
    // by then.
    std::uint64_t written = 0;
    const Answer answer = answer_for(s, body);
    for (const auto& text : answer.pieces) {
      // A wedged engine: the one thread that answers everything stops.
      if (s.hang_after_deltas && written == *s.hang_after_deltas)
        for (;;) ::pause();
      // A wedged computation: its HTTP threads still answer.
      if (s.stall_after_deltas && written == *s.stall_after_deltas) co_await engine.loop.stall();
      // A wedged computation that busy-loops.
      if (s.spin_after_deltas && written == *s.spin_after_deltas) co_await engine.loop.stall(std::nullopt, true);
      // A computing thread held in the kernel, as by a driver's call.
      if (s.hold_after_deltas && written == *s.hold_after_deltas) co_await engine.loop.stall(s.hold_file);
      ++written;
      if (!co_await decode_token(engine, client, chunk_interval(s))) co_return false;
      const auto content = event(choice_chunk(engine, created, {{"content", text}}, nullptr));
      if (!co_await writer.piece(content)) co_return false;
      // Recorded after the write succeeded, so the time is when the delta was handed to the
      // connection. It is a steady-clock reading, good for intervals and not as a date.
      if (s.record_deltas) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        engine.record.append({{"record", "delta"},
                              {"text", text},
                              {"steady_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()}});
      }
    }
    // The answer is complete but the slot is still processing until this function ends.
    engine.slot.has_next_token = false;
    // The order of the tail is fixed: the finish reason with an empty delta, then the usage with
    // empty choices if asked for, then the [DONE] mark.
    std::string tail = event(choice_chunk(engine, created, {}, json::Value(answer.finish_reason)));
    if (include_usage(body)) {
      auto chunk = chunk_base(engine, created);
      chunk["choices"] = json::Array{};
      chunk["usage"] = usage(tokens, answer.pieces.size());
      tail += event(chunk);
    }
    tail += "data: [DONE]\n\n";
    if (!co_await writer.piece(tail)) co_return false;
  }
  // The connection is shut down in both directions without the last chunk, so the client sees a
  // body broken off even though the events before it were sent in full.
  if (s.stream_cut) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return false;
  }
  const bool finished = co_await writer.finish();
  co_return finished && request.keep_alive();
}

asio::awaitable<bool> plain_completion(Engine& engine, beast::tcp_stream& stream, const Request& request,
                                       const json::Value& body, std::uint64_t tokens) {
  json::Object completion;
  {
    // The enclosing block ends the run before the reply is written, so a client that has its
    // answer no longer finds its own completion in the slot. The completion object is declared
    // outside so as to outlive it.
    SlotRun run(engine.slot);
    ClientWatch client(engine, stream, false);
    if (!co_await read_prompt(engine, client, tokens)) co_return false;
    const Answer answer = answer_for(engine.scenario, body);
    // All tokens are decoded before anything is sent. A client found gone in between gets no reply
    // and the connection is given up.
    for (std::size_t i = 0; i < answer.pieces.size(); ++i)
      if (!co_await decode_token(engine, client, chunk_interval(engine.scenario))) co_return false;
    completion = {
        {"id", "chatcmpl-standin-" + std::to_string(engine.slot.id_task)},
        {"object", "chat.completion"},
        {"created", static_cast<std::int64_t>(std::time(nullptr))},
        {"model", engine.command_line.alias},
        {"choices", json::Array{json::Object{{"index", 0},
                                             {"message", {{"role", "assistant"}, {"content", answer.text}}},
                                             {"finish_reason", answer.finish_reason}}}},
        {"usage", usage(tokens, answer.pieces.size())}};
    // Replaces the choices alone. The decodes and the usage remain those of the text answer.
    if (const auto call = tool_call_for(engine, body)) {
      const auto& [given, name] = *call;
      const json::Object called{
          {"id", given.id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", given.arguments}}}};
      completion["choices"] = json::Array{
          json::Object{{"index", 0},
                       {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::Array{called}}}},
                       {"finish_reason", "tool_calls"}}};
    }
  }
  const bool keep = co_await reply(stream, request, 200, json::write_compact(completion));
  co_return keep;
}

json::Value slots(const Engine& engine) {
  const Slot& slot = engine.slot;
  return json::Array{json::Object{
      {"id", 0},
      {"id_task", slot.id_task},
      {"n_ctx", engine.command_line.ctx_size},
      {"is_processing", slot.is_processing},
      {"n_prompt_tokens_processed", slot.prompt_processed},
      {"next_token", json::Array{json::Object{{"has_next_token", slot.has_next_token}, {"n_decoded", slot.decoded}}}}}};
}

// The figures llama-server gives with --metrics, in its text form.
std::string metrics(const Engine& engine) {
  // The slot gauge is 1 or 0 as there is a single slot, and deferred requests are given as a
  // constant 0.
  const struct {
    std::string_view type, name, help;
    double value;
  } figures[] = {
      {"counter", "prompt_tokens_total", "Number of prompt tokens processed.",
       static_cast<double>(engine.prompt_tokens_total)},
      {"counter", "prompt_seconds_total", "Prompt process time", engine.prompt_seconds_total},
      {"counter", "tokens_predicted_total", "Number of generation tokens processed.",
       static_cast<double>(engine.tokens_predicted_total)},
      {"counter", "tokens_predicted_seconds_total", "Predict process time", engine.tokens_predicted_seconds_total},
      {"counter", "n_decode_total", "Total number of llama_decode() calls", static_cast<double>(engine.loop.decodes())},
      {"gauge", "requests_processing", "Number of requests processing.", engine.slot.is_processing ? 1.0 : 0.0},
      {"gauge", "requests_deferred", "Number of requests deferred.", 0},
  };
  std::string text;
  for (const auto& figure : figures) {
    // Written as the engine writes a double: six significant digits.
    char value[32];
    // Large counts lose digits this way: 1234567 is written as 1.23457e+06. The buffer has ample
    // room for the longest such text.
    std::snprintf(value, sizeof value, "%g", figure.value);
    text += "# HELP llamacpp:" + std::string(figure.name) + " " + std::string(figure.help) + "\n";
    text += "# TYPE llamacpp:" + std::string(figure.name) + " " + std::string(figure.type) + "\n";
    text += "llamacpp:" + std::string(figure.name) + " " + value + "\n";
  }
  return text;
}

struct Reply {
  unsigned status = 200;
  std::string body;
};

Reply error_reply(unsigned status, std::string_view message, std::string_view type) {
  return {status, error_body(status, message, type)};
}

// A monitoring route, answered from the loop between two decodes.
enum class Monitor { none, metrics, slots };

// What a request is answered with: a reply at once, a monitoring answer, or
// a completion to run.
struct Routed {
  // Looked at first by answer(), then the monitor. The body and the prompt's token count are
  // filled only for a completion, when both of these are unset.
  std::optional<Reply> reply;
  json::Value body;
  std::uint64_t prompt_tokens = 0;
  Monitor monitor = Monitor::none;
};

Reply not_supported(std::string_view route, std::string_view option) {
  return error_reply(501,
                     "This server does not support " + std::string(route) + " endpoint. Start it with `" +
                         std::string(option) + "`",
                     "not_supported_error");
}

bool has_tools(const json::Value& body) { return tools_of(body) != nullptr; }

// As llama-server's tool parser, which needs every function's description.
bool has_tool_without_description(const json::Value& body) {
  const json::Array* tools = tools_of(body);
  if (tools == nullptr) return false;
  return std::any_of(tools->begin(), tools->end(), [](const json::Value& tool) {
    const json::Value* function = tool.is_object() ? tool.get_object().if_contains("function") : nullptr;
    // A tool with no function object counts as lacking a description too.
    return function == nullptr || !function->is_object() || !function->get_object().contains("description");
  });
}

// As llama-server's message parser (release b4747), which needs the content
// member beside an assistant's calls, null as it may be.
bool has_calls_without_content(const json::Value& body) {
  const json::Value* messages = body.is_object() ? body.get_object().if_contains("messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) return false;
  return std::any_of(messages->get_array().begin(), messages->get_array().end(), [](const json::Value& message) {
    const json::Object* fields = message.if_object();
    // Only the key's presence is tested, so a null content passes.
    return fields != nullptr && fields->contains("tool_calls") && !fields->contains("content");
  });
}

// The first check that applies gives the answer, so their order is part of the behaviour: the key,
// the scenario's own replies, health, unknown paths, loading, then the single routes. Nothing here
// suspends, so the engine's state cannot change halfway through.
Routed route(Engine& engine, const Request& request, bool authorized) {
  if (!authorized) return {error_reply(401, "Invalid API Key", "authentication_error")};
  const std::string path(path_of(request));
  const Scenario& s = engine.scenario;
  const auto status = s.status.find(path);
  const auto body = s.body.find(path);
  // Either entry is enough, whatever the request's method. A body alone is sent with 200, and a
  // status alone gets a made-up error body.
  if (status != s.status.end() || body != s.body.end()) {
    const unsigned code = status != s.status.end() ? status->second : 200;
    // Assigned rather than only set, so a refusal can also clear the state when the scenario does
    // not ask for illness. While it holds, /health answers 500.
    if (code >= 400) engine.ill = s.ill_after_refusal;
    return {Reply{code, body != s.body.end() ? body->second : error_body(code, "stand-in status", "server_error")}};
  }

  const bool get = request.method() == http::verb::get;
  const bool post = request.method() == http::verb::post;
  const Reply loading = error_reply(503, "Loading model", "unavailable_error");
  if (get && path == "/health" && engine.ill) return {error_reply(500, "Engine unwell", "server_error")};
  // Only health requests use these up: with a setting of 2, the first two get 503 and the third is
  // answered by ready().
  if (get && path == "/health" && engine.loading_answered < s.loading_answers) {
    ++engine.loading_answered;
    return {loading};
  }
  if (get && path == "/health") return {engine.ready() ? Reply{200, R"({"status":"ok"})"} : loading};
  const bool known = (get && (path == "/props" || path == "/slots" || path == "/metrics")) ||
                     (post && (path == "/apply-template" || path == "/tokenize" ||
                               path == "/v1/chat/completions/input_tokens" || path == "/v1/chat/completions"));
  // Comes before the loading check, so an unknown path gets 404 even during loading. The method
  // counts as well: a POST to /props is unknown.
  if (!known) return {error_reply(404, "File Not Found", "not_found_error")};
  if (!engine.ready()) return {loading};

  if (path == "/slots") {
    if (!engine.command_line.slots) return {not_supported("slots", "--slots")};
    // No reply is built yet: answer() takes the figures after waiting for the running decode, so
    // that they are current when sent.
    return {.monitor = Monitor::slots};
  }
  if (path == "/metrics") {
    if (!engine.command_line.metrics) return {not_supported("metrics", "--metrics")};
    return {.monitor = Monitor::metrics};
  }
  if (path == "/props") {
    const bool vision = s.vision || engine.command_line.mmproj.has_value();
    const json::Object props{{"modalities", {{"vision", vision}}},
                             {"media_marker", s.media_marker},
                             {"default_generation_settings", {{"n_ctx", engine.command_line.ctx_size}}}};
    return {Reply{200, json::write_compact(props)}};
  }

  // A parse failure is not answered here. Each route below tests the result and gives its own 400.
  auto parsed = json::parse_value(request.body());
  if (path == "/tokenize") {
    const json::Value* content = nullptr;
    if (parsed && parsed->is_object()) content = parsed->get_object().if_contains("content");
    if (content == nullptr || !content->is_string())
      return {error_reply(400, "content must be a text", "invalid_request_error")};
    json::Array tokens;
    const std::uint64_t count = prompt_tokens(engine, content->get_string());
    // Made-up ids that run from 1 to 32000 and then start again. Their number agrees with the
    // count used for a completion's usage.
    for (std::uint64_t i = 0; i < count; ++i) tokens.emplace_back(i % 32000 + 1);
    return {Reply{200, json::write_compact(json::Object{{"tokens", std::move(tokens)}})}};
  }

  const auto prompt = parsed ? render_messages(*parsed) : std::nullopt;
  if (!prompt) return {error_reply(400, "messages must be a list", "invalid_request_error")};
  // This check and the next stand before the paths divide, so /apply-template and the token count
  // refuse the same bodies as a completion does.
  if (s.tool_description_status && has_tool_without_description(*parsed))
    return {error_reply(*s.tool_description_status,
                        "Failed to parse tools: [json.exception.out_of_range.403] key 'description' not found",
                        "server_error")};
  if (s.content_required_status && has_calls_without_content(*parsed))
    return {error_reply(*s.content_required_status,
                        "Failed to parse messages: Expected 'content' (ref: https://github.com/ggml-org/llama.cpp/issues/8367)",
                        "server_error")};
  if (path == "/apply-template") return {Reply{200, json::write_compact(json::Object{{"prompt", *prompt}})}};
  const std::uint64_t tokens = prompt_tokens(engine, *prompt);
  // Searched in the rendered prompt, so the text is found in any message, whatever its role.
  if (path == "/v1/chat/completions" && s.refuse_text && prompt->find(*s.refuse_text) != std::string::npos)
    return {error_reply(400, "the request was refused", "invalid_request_error")};
  if (path == "/v1/chat/completions" && s.stream_tools_status && flag_member(*parsed, "stream") && has_tools(*parsed)) {
    engine.ill = s.ill_after_refusal;
    return {error_reply(*s.stream_tools_status, "Cannot use tools with stream", "server_error")};
  }
  if (path == "/v1/chat/completions/input_tokens") {
    return {
        Reply{200, json::write_compact(json::Object{{"input_tokens", tokens}, {"object", "response.input_tokens"}})}};
  }
  return {std::nullopt, std::move(*parsed), tokens};
}

}  // namespace

asio::awaitable<void> MainLoop::between_decodes() {
  // Tested again after each wake-up, because another coroutine may have begun a decode before this
  // one got its turn.
  while (busy_) {
    // Serves as a signal, not a clock: its time is never reached, and decode() wakes the waiter by
    // cancelling it. Shared, so the timer lives on in this frame after decode() has dropped its
    // list.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    waiting_.push_back(timer);
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void Computer::start_once() {
  if (std::exchange(started_, true)) return;
  // Detached because run() does not return and could not be joined. The thread holds its own share
  // of the state, which therefore stays valid even after the Computer is gone.
  std::thread([state = state_] { run(state); }).detach();
}

void Computer::begin() {
  start_once();
  {
    std::lock_guard lock(state_->mutex);
    state_->busy = true;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  state_->wake.notify_all();
}

void Computer::end() {
  std::lock_guard lock(state_->mutex);
  // Needs no notification: a burning thread looks at this again after its current slice of about
  // 10 ms.
  state_->busy = false;
}

void Computer::hold_on(const std::string& file) {
  start_once();
  {
    std::lock_guard lock(state_->mutex);
    state_->hold_file = file;
  }
  state_->wake.notify_all();
}

std::uint64_t Computer::page_through(const volatile char* pages, std::size_t size) {
  start_once();
  std::uint64_t pass = 0;
  {
    std::lock_guard lock(state_->mutex);
    state_->pages = pages;
    state_->page_bytes = size;
    // The pass's number is the caller's ticket: the pages have been read once passes() reaches it.
    // The pages must stay mapped until then.
    pass = ++state_->requested;
  }
  state_->wake.notify_all();
  return pass;
}

void Computer::run(const std::shared_ptr<State>& state) {
  using Clock = std::chrono::steady_clock;
  constexpr auto slice = std::chrono::milliseconds(10);
  // Burning 2 ms of each 10 ms slice keeps the thread visibly at work at about a fifth of one
  // core.
  constexpr auto burn = std::chrono::milliseconds(2);
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::unique_lock lock(state->mutex);
  for (;;) {
    // The branches below set the precedence: a requested pass comes before a hold, and a hold
    // before burning.
    state->wake.wait(lock, [&] { return state->busy || state->hold_file || state->passes < state->requested; });
    if (state->passes < state->requested) {
      const std::uint64_t pass = state->requested;
      const volatile char* pages = state->pages;
      const std::size_t size = state->page_bytes;
      // The reading may wait for the disk, so it runs without the lock. Otherwise begin(), end()
      // and the other calls would block the event loop's thread for as long.
      lock.unlock();
      // One volatile read a page is enough to bring the page in and cannot be optimised away. With
      // 4096-byte pages, 10,000 bytes take three reads, at 0, 4096 and 8192.
      for (std::size_t at = 0; at < size; at += page) static_cast<void>(pages[at]);
      lock.lock();
      // Set to the number noted before reading. A pass requested meanwhile has a higher number and
      // is still owed, while several requested before the start are met by one reading.
      state->passes = pass;
      continue;
    }
    // Taken out of the state, so one request holds the thread once.
    if (const std::optional<std::string> file = std::exchange(state->hold_file, std::nullopt)) {
      // Released before blocking, so the event loop can still use the state. With a FIFO, the open
      // itself already waits until there is a writer.
      lock.unlock();
      // Held here, in the kernel, for as long as the read goes unanswered.
      const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
      char byte = 0;
      if (fd >= 0 && ::read(fd, &byte, 1) >= 0) ::close(fd);
      lock.lock();
      continue;
    }
    lock.unlock();
    const auto until = Clock::now() + burn;
    // Volatile, so that the compiler keeps the loop's work.
    volatile std::uint64_t spins = 0;
    while (Clock::now() < until) spins = spins + 1;
    std::this_thread::sleep_for(slice - burn);
    lock.lock();
  }
}

bool MainLoop::map_model(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // An empty file is refused here, since a mapping of length zero is an error.
  if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size == 0) return false;
  // Shared and read-only, so the pages come from the system's page cache. The mapping stays valid
  // after the descriptor is closed.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  // Set only once the mapping has succeeded; until then decode() asks for no reading of pages.
  model_ = static_cast<const volatile char*>(mapped);
  model_size_ = static_cast<std::size_t>(info.st_size);
  return true;
}

asio::awaitable<void> MainLoop::decode(std::chrono::microseconds period) {
  co_await between_decodes();
  // Follows the wait with no suspension between, so two coroutines cannot both find the loop free
  // and decode at once.
  busy_ = true;
  if (period.count() > 0) computer_.begin();
  // Without a model the ticket is 0, which passes() has already reached, so nothing is waited for
  // below.
  const std::uint64_t pass = model_ ? computer_.page_through(model_, model_size_) : 0;
  // The least time a decode takes. It runs on in steps of 10 ms if the model's pages are not read
  // by then.
  co_await pause(period);
  // Its weights read, a page at a time where they must come from the disk.
  while (computer_.passes() < pass) co_await pause(std::chrono::milliseconds(10));
  if (period.count() > 0) computer_.end();
  busy_ = false;
  ++decodes_;
  // With nobody waiting, the extra turn through the executor is saved.
  if (waiting_.empty()) co_return;
  // The list is taken out whole before the timers are cancelled, so a coroutine that starts
  // waiting later joins a fresh list.
  for (const auto& timer : std::exchange(waiting_, {})) timer->cancel();
  // Their turn comes before the next decode's.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> MainLoop::stall(const std::optional<std::string>& hold_file, bool spinning) {
  co_await between_decodes();
  // Never cleared again, so later decodes and monitoring requests wait for good, while replies
  // that route() gives at once still go out.
  busy_ = true;
  if (hold_file) computer_.hold_on(*hold_file);
  // No end() follows, so the thread goes on burning.
  if (spinning) computer_.begin();
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ignored;
  // Does not return: should the wait end for whatever reason, it is begun again. The caller's
  // completion thus stays in its slot.
  for (;;) co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<bool> answer(Engine& engine, beast::tcp_stream& stream, const Request& request) {
  const auto authorization = request.find(http::field::authorization);
  // The whole header value must match, the scheme's spelling and its one space included. A request
  // without the header is unauthorized.
  const bool authorized = authorization != request.end() && authorization->value() == "Bearer " + engine.key;
  // Recorded before routing, so that refused requests and those that later hang are in the record
  // too.
  record_request(engine.record, request, authorized);
  Routed routed = route(engine, request, authorized);
  bool keep = false;
  if (routed.reply) {
    keep = co_await reply(stream, request, routed.reply->status, std::move(routed.reply->body));
  } else if (routed.monitor != Monitor::none) {
    co_await engine.loop.between_decodes();
    // Restarts the one-second wait of an unstreamed completion's ClientWatch, so frequent
    // monitoring puts off its noticing that the client has gone.
    engine.results_at = std::chrono::steady_clock::now();
    if (routed.monitor == Monitor::slots)
      keep = co_await reply(stream, request, 200, json::write_compact(slots(engine)));
    else
      keep = co_await reply(stream, request, 200, metrics(engine), "text/plain; version=0.0.4");
  } else if (flag_member(routed.body, "stream")) {
    keep = co_await stream_completion(engine, stream, request, routed.body, routed.prompt_tokens);
  } else {
    keep = co_await plain_completion(engine, stream, request, routed.body, routed.prompt_tokens);
  }
  co_return keep;
}

// Answers any path and method with 200 and an empty object. No key is checked, so the request is
// recorded as unauthorized whatever it carries.
asio::awaitable<bool> answer_everything(const RecordFile& record, beast::tcp_stream& stream, const Request& request) {
  record_request(record, request, false);
  const bool keep = co_await reply(stream, request, 200, "{}");
  co_return keep;
}

}  // namespace tavrin::standin
