// HTTP/2 on one connection: nghttp2's callbacks, each stream's handler in a
// coroutine of its own, and the accounting of windows and held answers.
//
// What a stream may do in each state. It only ever moves down this list,
// perhaps skipping some, and every move is made by `H2Session::enter`:
//   head       its request head is arriving; nothing runs for it yet
//   working    its handler runs, or waits for held answers to go; its body is
//              let in as the handler asks; nothing is answered yet
//   streaming  the answer's head is submitted; its producer hands over pieces,
//              which go out as the client's window allows
//   ending     the answer's last bytes are handed over; the stream's end follows them
//   answered   the whole answer is with the session; what still comes of the
//              request body is dropped
//   reset      the server reset it: nothing more goes out, its answer's bytes
//              go, and its handler finds its client gone
//   closed     the session closed it, or the connection ended; it leaves the session
#include "ai-server/front_door/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <system_error>

#include "ai-core/front_door/body_decoding.hpp"
#include "ai-server/front_door/connection_shares.hpp"
#include "ai-server/front_door/fixed_headers.hpp"
#include "ai-server/front_door/memory_trim.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::uint32_t concurrent_streams = 100;
constexpr std::size_t write_batch_bytes = 64 * 1024;
constexpr std::int32_t connection_window_bytes = 16 * 1024 * 1024;
// After GOAWAY, how long a client may take to let the connection end.
constexpr auto goaway_grace = std::chrono::seconds(1);

using TimePoint = asio::steady_timer::time_point;

// A timer made at its first wait: most streams never wait on theirs, and
// each timer made costs a lookup of its service under the context's lock.
class LazyTimer {
 public:
  // `executor` outlives the timer.
  explicit LazyTimer(const asio::any_io_executor& executor) : executor_(&executor) {}
  asio::steady_timer* operator->() {
    if (!timer_) timer_.emplace(*executor_);
    return &*timer_;
  }
  // A timer not made yet has no wait to cancel.
  void cancel() {
    if (timer_) timer_->cancel();
  }

 private:
  const asio::any_io_executor* executor_;
  std::optional<asio::steady_timer> timer_;
};

// The states of a stream, as the top of this unit tells.
enum class StreamState { head, working, streaming, ending, answered, reset, closed };

struct Stream {
  Stream(const asio::any_io_executor& session_executor, const ServerLimits& limits, const ClientPace& pace)
      : body_clock(limits, pace), executor(session_executor), drained(executor), paused(executor),
        body_ready(executor) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int32_t id = 0;
  StreamState state = StreamState::head;
  HttpRequest request;
  std::size_t header_bytes = 0;
  // The head cannot be served (414, 431): answered without the router.
  unsigned refusal = 0;
  // The handler asked for the body: until then only the first window of it
  // comes in, so a caller refused on its head sends no more.
  bool wanted = false;
  std::size_t received = 0;  // body bytes that came, kept or not
  std::optional<std::size_t> announced;  // the body's content-length, when given
  BodyClock body_clock;
  // What the handler takes at most, and the body's share of the server's budget.
  std::size_t limit = body_limit_bytes;
  std::shared_ptr<BodyHold> hold;
  // The request body as it arrives, until the handler takes it.
  std::string body;
  std::size_t counted = 0;  // bytes of this stream in the session's total
  bool body_complete = false;
  // The handler takes the body in pieces: its bytes are let in (the flow
  // control window opened again) only as it takes them.
  bool streaming = false;
  std::size_t unconsumed = 0;
  bool body_too_large = false;
  bool over_budget = false;
  std::chrono::seconds retry_after{1};
  // The handler is done without the whole body: what still comes is dropped.
  // One it never asked for is not let in any more either, and its stream is
  // reset once the answer is out.
  bool body_dropped = false;
  std::size_t dropped = 0;
  // The answer: bytes handed over but not yet taken by the session.
  std::string pending;
  // A borrowed body (`HttpResponse::static_body`), read in place of `pending`.
  std::optional<std::string_view> borrowed;
  std::size_t taken = 0;
  // When the client last took bytes of the answer, or bytes began to wait for it.
  Clock::time_point progress_at;
  std::size_t held = 0;  // bytes of `pending` in the session's total
  asio::any_io_executor executor;  // the session's, for the timers
  LazyTimer drained;     // wakes a producer waiting for its bytes to go
  LazyTimer paused;      // a producer's pause
  LazyTimer body_ready;  // wakes a handler waiting for the request body
  // Raised when the stream is reset or closed: a handler waiting on its own
  // news hears of its client's going.
  std::vector<std::weak_ptr<platform::WakeSignal>> close_wakes;

  // Reset or closed: nothing more of it goes out.
  bool gone() const { return state == StreamState::reset || state == StreamState::closed; }
  // Its answer is on its way out, with an end still to send.
  bool answering() const { return state == StreamState::streaming || state == StreamState::ending; }

  void cancel_waits() {
    drained.cancel();
    paused.cancel();
    body_ready.cancel();
  }
};

// Headers that belong to one HTTP/1.1 connection and are not sent here.
bool is_connection_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "content-length";
}

void lower_in_place(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

// nghttp2 calls back through C: nothing may be thrown across it.
template <class F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

struct H2Session : std::enable_shared_from_this<H2Session> {
  H2Session(std::shared_ptr<Connection> c, std::shared_ptr<const Router> r, std::optional<tcp::endpoint> p,
          const ServerLimits& l, const ClientPace& cp)
      : connection(std::move(c)),
        socket(connection->socket),
        executor(socket.get_executor()),
        router(std::move(r)),
        peer(std::move(p)),
        limits(l),
        pace(cp),
        write_wake(executor),
        writer_done(executor),
        watchdog(executor),
        deadline(executor, [this] { expired(); }) {}

  ~H2Session() {
    if (session) nghttp2_session_del(session);
  }

  std::shared_ptr<Connection> connection;
  tcp::socket& socket;  // used only until `closed`
  asio::any_io_executor executor;
  std::shared_ptr<const Router> router;
  std::optional<tcp::endpoint> peer;
  const ServerLimits& limits;
  const ClientPace& pace;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  std::size_t open_handlers = 0;
  std::size_t buffered = 0;  // request body bytes held across the streams
  std::size_t sending_streams = 0;
  std::size_t held_answers = 0;  // answer bytes the client has not taken, across the streams
  // Dispatched streams whose handlers wait for the held answers to go.
  std::deque<std::shared_ptr<Stream>> waiting;
  Clock::time_point data_progress_at;  // answer bytes last taken on any stream
  PeerProgress socket_progress;  // what the peer acknowledges of the bytes written
  bool closed = false;
  bool terminating = false;
  bool writer_finished = false;
  bool settings_seen = false;
  bool idle = false;
  bool writer_waiting = false;  // the writer waits on `write_wake`
  asio::steady_timer write_wake;
  asio::steady_timer writer_done;
  asio::steady_timer watchdog;  // paces the checks of answers that do not move
  Deadline deadline;

  static H2Session& of(void* user_data) { return *static_cast<H2Session*>(user_data); }

  Stream* stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // Only a writer waiting for work needs waking; a busy one looks again
  // before it waits.
  void request_write() {
    if (writer_waiting) write_wake.cancel();
  }

  // GOAWAY, then the connection ends once the frames are out.
  void terminate() {
    if (terminating) return;
    terminating = true;
    nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
    request_write();
  }

  // The preface did not complete, or the connection idled past its limit:
  // GOAWAY first, and a hard close if the client does not let it end.
  void expired() {
    if (closed) return;
    if (!terminating) {
      terminate();
      deadline.after(std::chrono::duration_cast<std::chrono::milliseconds>(goaway_grace));
      return;
    }
    error_code ignored;
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // A client that takes nothing cannot be sent GOAWAY either.
  void hard_close() { give_up_connection(socket); }

  void update_held(Stream& stream) {
    if (held_answers == 0 && !stream.pending.empty()) data_progress_at = Clock::now();
    held_answers -= stream.held;
    stream.held = stream.pending.size();
    held_answers += stream.held;
  }

  // Every change of a stream's state: the count of answers on their way
  // follows it, and a closed stream's waits end.
  void enter(Stream& stream, StreamState next) {
    if (stream.answering()) --sending_streams;
    stream.state = next;
    if (stream.answering()) ++sending_streams;
    if (next == StreamState::closed) stream.cancel_waits();
    if (stream.gone())
      for (const auto& signal : std::exchange(stream.close_wakes, {}))
        if (const auto raised = signal.lock()) raised->raise();
  }

  // Gives up an answer that does not move, or one whose producer failed
  // (`INTERNAL_ERROR`): the stream is reset and its bytes go.
  void abandon_answer(Stream& stream, std::uint32_t code = NGHTTP2_CANCEL) {
    if (!stream.gone()) {
      enter(stream, StreamState::reset);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, code);
    }
    std::string().swap(stream.pending);
    stream.borrowed.reset();
    stream.taken = 0;
    update_held(stream);
    stream.drained.cancel();
    request_write();
  }

  // Answers that made no progress within the send time: a stream whose
  // client takes none of its answer is reset, and a connection on which
  // no answer moves, or whose peer acknowledges none of the bytes written
  // to it, is closed.
  void check_progress() {
    const auto now = Clock::now();
    const auto limit = pace.send_timeout;
    if (socket_progress.stalled(socket, now, limit) || (held_answers > 0 && now - data_progress_at > limit)) {
      hard_close();
      return;
    }
    std::vector<std::shared_ptr<Stream>> stalled;
    for (auto& [id, stream] : streams) {
      const bool has_bytes = !stream->pending.empty() || stream->borrowed;
      if (stream->answering() && has_bytes && now - stream->progress_at > limit) stalled.push_back(stream);
    }
    for (auto& stream : stalled) abandon_answer(*stream);
    if (!stalled.empty()) after_answers_moved();
  }

  static asio::awaitable<void> watch_progress(std::shared_ptr<H2Session> self) {
    const auto period = progress_period(self->pace.send_timeout);
    error_code ec;
    while (!self->closed) {
      self->watchdog.expires_after(period);
      co_await self->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed) break;
      self->check_progress();
    }
  }

  // Held answers went, or an answer ended: waiting handlers may run, and
  // the connection may have become idle. Outside nghttp2's callbacks.
  void after_answers_moved() {
    asio::post(executor, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      self->run_waiting();
      self->update_busy();
    });
  }

  // The server is shutting down: no new streams; open ones may finish.
  void drain() {
    if (closed || terminating) return;
    if (streams.empty() && open_handlers == 0) {
      terminate();
      return;
    }
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    request_write();
  }

  // In progress: a handler runs or waits to, or an answer is still going
  // out. A stream that waits for its request is not: its body has its own time.
  void update_busy() {
    const bool busy = open_handlers > 0 || sending_streams > 0 || !waiting.empty();
    connection->busy.store(busy, std::memory_order_relaxed);
    if (!busy && !terminating && connection->draining.load(std::memory_order_relaxed)) {
      terminate();
      return;
    }
    // Streams in progress are not idle; the idle time runs from the last one's end.
    if (!settings_seen || terminating) return;
    if (busy && idle) {
      idle = false;
      deadline.clear();
    } else if (!busy && !idle) {
      idle = true;
      deadline.after(limits.idle_timeout);
    }
  }

  // The body is nobody's any more. `open`: the stream goes on, and what is
  // still sent is let in and dropped; otherwise only the connection's window
  // opens again, and the client may send no more of it than it had leave to.
  void release_body(Stream& stream, bool open = true) {
    buffered -= stream.counted;
    stream.counted = 0;
    std::string().swap(stream.body);
    stream.hold.reset();
    if (stream.unconsumed > 0 && !closed) {
      if (open) nghttp2_session_consume(session, stream.id, stream.unconsumed);
      else nghttp2_session_consume_connection(session, stream.unconsumed);
      request_write();
    }
    stream.unconsumed = 0;
    stream.streaming = false;
  }

  // The window is opened by what a streaming handler takes; for every other
  // stream at once, as the library would.
  void consume(std::int32_t stream_id, std::size_t length) {
    nghttp2_session_consume(session, stream_id, length);
  }

  // ---------------------------------------------------------------- receiving

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      H2Session& self = of(user_data);
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      auto stream = std::make_shared<Stream>(self.executor, self.limits, self.pace);
      stream->id = frame->hd.stream_id;
      stream->request.version = 20;
      stream->request.peer = self.peer;
      stream->request.peer_account = self.connection->peer_account;
      stream->request.secure = self.connection->secure();
      nghttp2_session_set_stream_user_data(self.session, stream->id, stream.get());
      self.streams.emplace(stream->id, std::move(stream));
      self.update_busy();
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    return guarded([&] {
      H2Session& self = of(user_data);
      // Trailers are read for their end of stream only.
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      Stream* stream = self.stream_of(frame->hd.stream_id);
      if (!stream) return 0;
      // A head past a limit is answered as HTTP/1.1 answers it, not reset:
      // clients retry a refused stream.
      if (stream->refusal) return 0;
      stream->header_bytes += name_length + value_length + 32;
      if (stream->header_bytes > self.limits.head_limit_bytes) {
        stream->refusal = 431;
        return 0;
      }
      const std::string_view key(reinterpret_cast<const char*>(name), name_length);
      const std::string_view text(reinterpret_cast<const char*>(value), value_length);
      auto& request = stream->request;
      if (key == ":method") request.method = text;
      else if (key == ":path" && text.size() > self.limits.target_limit_bytes) stream->refusal = 414;
      else if (key == ":path") request.target = text;
      else if (key == ":authority") request.authority = text;
      else if (key.starts_with(':')) return 0;
      else if (key == "cookie") {
        // A client may split the cookie field; the request sees it whole.
        for (auto& [existing, joined] : request.headers) {
          if (existing == "cookie") {
            joined.append("; ").append(text);
            return 0;
          }
        }
        request.headers.emplace_back(key, text);
      } else {
        if (key == "content-length") {
          std::size_t length = 0;
          const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
          if (error == std::errc() && end == text.data() + text.size()) stream->announced = length;
        }
        request.headers.emplace_back(key, text);
      }
      return 0;
    });
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    return guarded([&] {
      H2Session& self = of(user_data);
      Stream* stream = self.stream_of(stream_id);
      if (!stream) {
        nghttp2_session_consume_connection(self.session, length);
        return 0;
      }
      stream->received += length;
      // Refused on its head: dropped, and not let in again; only the
      // connection's window opens for it.
      if (stream->body_dropped && !stream->wanted) {
        nghttp2_session_consume_connection(self.session, length);
        return 0;
      }
      // A body nobody asked for yet, or one taken in pieces, opens its
      // window only as it is taken.
      const bool held_back = stream->streaming || !stream->wanted;
      const bool dropping = stream->body_too_large || stream->over_budget || stream->body_dropped;
      if (dropping || !held_back) self.consume(stream_id, length);
      if (dropping) {
        // Dropped, not held, from a handler that read part of it. Clients
        // tend to lose an answer when the stream is reset while they still
        // send, so only a body past any limit is cut off.
        stream->dropped += length;
        if (stream->dropped > body_limit_bytes && !stream->gone()) {
          self.enter(*stream, StreamState::reset);
          nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
      }
      // Past the handler's limit, or past what the connection holds for all
      // its streams: the handler answers 413 and the rest is dropped. A body
      // of unknown length takes its share of the budget as it grows.
      const std::size_t grown = stream->body.size() + length;
      const bool too_large = grown > stream->limit || self.buffered + length > self.limits.http2_body_buffer_bytes;
      if (too_large || (stream->hold && grown > stream->hold->bytes() &&
                        !stream->hold->grow_to(std::min(stream->limit, std::max(grown, 2 * stream->hold->bytes()))))) {
        stream->body_too_large = too_large;
        stream->over_budget = !too_large;
        if (held_back) self.consume(stream_id, length);
        self.release_body(*stream);
        stream->body_ready.cancel();
        return 0;
      }
      stream->body.append(reinterpret_cast<const char*>(data), length);
      stream->counted += length;
      self.buffered += length;
      if (held_back) stream->unconsumed += length;
      // A waiting reader counts the bytes against the body's time.
      stream->body_ready.cancel();
      return 0;
    });
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      H2Session& self = of(user_data);
      if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !self.settings_seen) {
        // The preface is complete.
        self.settings_seen = true;
        self.deadline.clear();
        self.update_busy();
        return 0;
      }
      if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
      auto found = self.streams.find(frame->hd.stream_id);
      if (found == self.streams.end()) return 0;
      auto& stream = found->second;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        stream->body_complete = true;
        stream->body_ready.cancel();
      }
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
          stream->state == StreamState::head)
        self.dispatch(stream);
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    return guarded([&] {
      H2Session& self = of(user_data);
      auto found = self.streams.find(stream_id);
      if (found == self.streams.end()) return 0;
      Stream& closing = *found->second;
      self.enter(closing, StreamState::closed);
      self.release_body(closing, false);
      const bool held = closing.held > 0;
      std::string().swap(closing.pending);
      closing.borrowed.reset();
      self.update_held(closing);
      if (held) self.after_answers_moved();
      nghttp2_session_set_stream_user_data(self.session, stream_id, nullptr);
      self.streams.erase(found);
      self.update_busy();
      return 0;
    });
  }

  // An answer is complete while its handler never asked for the request
  // body: the stream is reset with NO_ERROR, which asks the client to stop
  // sending the body and keep the answer (RFC 9113, section 8.1). The
  // connection stays. A body its client may still send whole within the
  // window it has is let come and dropped instead: it costs no more, and
  // some clients (curl 7.88) lose an answer whose stream is reset while
  // they still send.
  static int on_frame_sent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      H2Session& self = of(user_data);
      const bool answer = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
      if (!answer || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
      Stream* stream = self.stream_of(frame->hd.stream_id);
      if (!stream || !stream->body_dropped || stream->wanted || stream->body_complete || stream->gone()) return 0;
      const std::int32_t window = nghttp2_session_get_stream_local_window_size(session, stream->id);
      if (stream->announced && window >= 0 && stream->received + static_cast<std::size_t>(window) >= *stream->announced)
        return 0;
      self.enter(*stream, StreamState::reset);
      nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
      return 0;
    });
  }

  // ---------------------------------------------------------------- answering

  static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    H2Session& self = of(user_data);
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::string_view bytes = stream->borrowed ? *stream->borrowed : std::string_view(stream->pending);
    const std::size_t n = std::min(length, bytes.size() - stream->taken);
    std::memcpy(out, bytes.data() + stream->taken, n);
    stream->taken += n;
    if (n > 0) {
      stream->progress_at = Clock::now();
      self.data_progress_at = stream->progress_at;
    }
    if (stream->taken == bytes.size()) {
      const bool held = stream->held > 0;
      // The bytes are out: their memory goes now, not with the stream.
      if (stream->pending.capacity() > 64 * 1024) std::string().swap(stream->pending);
      else stream->pending.clear();
      stream->borrowed.reset();
      stream->taken = 0;
      self.update_held(*stream);
      stream->drained.cancel();
      const bool ended = stream->state == StreamState::ending;
      if (ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        self.enter(*stream, StreamState::answered);
        self.after_answers_moved();
      } else if (held) {
        self.after_answers_moved();
      }
      if (!ended && n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  void submit(Stream& stream, HttpResponse& response, bool head) {
    char status[4] = {};
    std::to_chars(status, status + 3, response.status % 1000);
    char length[24];
    const bool streamed = response.stream && !head;
    const std::size_t length_size =
        static_cast<std::size_t>(std::to_chars(length, length + sizeof length, response.body_bytes().size()).ptr - length);
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 2);
    auto add = [&nva](const char* name, std::size_t name_size, const char* value, std::size_t value_size) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), name_size, value_size,
                               NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", 7, status, 3);
    // nghttp2 copies the fields: the response's own strings serve, lowered in place.
    for (auto& [name, value] : response.headers) {
      lower_in_place(name);
      if (!is_connection_header(name)) add(name.data(), name.size(), value.data(), value.size());
    }
    if (!streamed) add("content-length", 14, length, length_size);
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &H2Session::read_answer;
    const bool has_body = streamed || (!head && !response.body_bytes().empty());
    if (!streamed && !head) {
      if (response.static_body) stream.borrowed = response.static_body;
      else stream.pending = std::move(response.body);
    }
    enter(stream, streamed ? StreamState::streaming : has_body ? StreamState::ending : StreamState::answered);
    if (has_body) {
      stream.progress_at = Clock::now();
      update_held(stream);
    }
    nghttp2_submit_response(session, stream.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    request_write();
  }

  void dispatch(const std::shared_ptr<Stream>& stream);
  void start(const std::shared_ptr<Stream>& stream);
  void run_waiting();

  static asio::awaitable<void> handle(std::shared_ptr<H2Session> self, std::shared_ptr<Stream> stream);

  // ---------------------------------------------------------------- the socket

  asio::awaitable<void> write_loop() {
    std::string out;
    error_code ec;
    while (true) {
      out.clear();
      while (!closed && out.size() < write_batch_bytes) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        auto bytes = asio::buffer(out);
        co_await connection->write(bytes, ec);
        if (ec) break;
        continue;
      }
      if (closed || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) break;
      write_wake.expires_at(TimePoint::max());
      writer_waiting = true;
      co_await write_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      writer_waiting = false;
    }
    // The reader may be waiting on a socket nobody will write to any more.
    if (!closed) socket.cancel(ec);
    writer_finished = true;
    writer_done.cancel();
  }

  asio::awaitable<void> run(std::string received) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Session::on_frame_sent);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      co_return;
    }
    // Streamed request bodies open their window as they are read.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int created = nghttp2_session_server_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) co_return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.head_limit_bytes)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Streams keep their own windows; the connection's is wide, so that one
    // upload read slowly does not hold back the other streams.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, connection_window_bytes);
    deadline.at(connection->started + limits.preface_timeout);
    std::weak_ptr<H2Session> weak = shared_from_this();
    connection->drain = [weak] {
      if (auto self = weak.lock()) self->drain();
    };
    // A shutdown that began before the session existed.
    if (connection->draining.load()) drain();

    asio::co_spawn(executor, write_loop_of(shared_from_this()), asio::detached);
    asio::co_spawn(executor, watch_progress(shared_from_this()), asio::detached);
    bool healthy = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(received.data()),
                                            received.size()) >= 0;
    std::array<char, 16 * 1024> buffer;
    error_code ec;
    while (healthy) {
      request_write();
      update_busy();
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      auto space = asio::buffer(buffer);
      const std::size_t n = co_await connection->read_some(space, ec);
      if (ec) {
        healthy = false;
        break;
      }
      healthy = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buffer.data()), n) >= 0;
    }
    if (healthy) {
      // The session has nothing more to read: let the last frames go out.
      request_write();
      if (!writer_finished) {
        writer_done.expires_at(TimePoint::max());
        co_await writer_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    closed = true;
    connection->drain = nullptr;
    deadline.clear();
    watchdog.cancel();
    for (auto& [id, stream] : streams) {
      enter(*stream, StreamState::closed);
      std::string().swap(stream->pending);
    }
    streams.clear();
    waiting.clear();
    buffered = 0;
    connection->busy.store(false);
    socket.cancel(ec);
    request_write();
    if (!writer_finished) {
      writer_done.expires_at(TimePoint::max());
      co_await writer_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> write_loop_of(std::shared_ptr<H2Session> self) {
    try {
      co_await self->write_loop();
    } catch (...) {
      self->writer_finished = true;
      self->writer_done.cancel();
    }
  }
};

// The request body of one stream, once its end has arrived.
class Http2BodySource final : public BodySource {
 public:
  Http2BodySource(std::weak_ptr<H2Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<bool> read(HttpRequest& request, std::size_t limit) override {
    if (!stream_->wanted) {
      auto admitting = admit(request, limit);
      if (!co_await std::move(admitting)) co_return false;
    }
    while (true) {
      auto session = session_.lock();
      if (!session || session->closed || stream_->gone()) co_return false;
      if (stream_->body_too_large) {
        request.body_too_large = true;
        co_return true;
      }
      if (stream_->over_budget) {
        request.body_over_budget = true;
        request.body_retry_after = stream_->retry_after;
        co_return true;
      }
      if (stream_->body_complete) {
        request.body = std::move(stream_->body);
        request.body_hold = std::move(stream_->hold);
        co_return true;
      }
      if (!stream_->wanted) {
        stream_->wanted = true;
        open_window(*session);
      }
      session.reset();
      if (!co_await await_more()) co_return false;
    }
  }

  asio::awaitable<BodyChunk> next_chunk() override {
    BodyChunk piece;
    while (true) {
      auto session = session_.lock();
      if (!session || session->closed || stream_->gone()) {
        piece.kind = BodyChunk::Kind::broken;
        co_return piece;
      }
      if (stream_->body_too_large) {
        piece.kind = BodyChunk::Kind::too_large;
        co_return piece;
      }
      // What arrived before the first piece was asked for was let in already.
      stream_->wanted = true;
      stream_->streaming = true;
      if (!stream_->body.empty()) {
        piece.kind = BodyChunk::Kind::data;
        piece.bytes.swap(stream_->body);
        session->buffered -= stream_->counted;
        stream_->counted = 0;
        if (stream_->unconsumed > 0) {
          session->consume(stream_->id, stream_->unconsumed);
          stream_->unconsumed = 0;
          session->request_write();
        }
        co_return piece;
      }
      if (stream_->body_complete) co_return piece;
      session.reset();
      if (!co_await await_more()) {
        piece.kind = BodyChunk::Kind::broken;
        co_return piece;
      }
    }
  }

 private:
  // The body's limit and its share of the server's budget, before any more
  // of it is let in: it waits, unread, for its turn. One past the limit, or
  // without a share, is let come and dropped, as a body that grows past the
  // limit is: it costs no memory, and clients (curl among them) lose an
  // answer whose stream is reset while they still send. False when the
  // stream or its connection went meanwhile.
  asio::awaitable<bool> admit(const HttpRequest& request, std::size_t limit) {
    {
      auto session = session_.lock();
      if (!session || session->closed || stream_->gone()) co_return false;
      if ((stream_->announced && *stream_->announced > limit) || stream_->received > limit) {
        refuse(*session, true);
        co_return true;
      }
    }
    const std::size_t first = stream_->announced ? *stream_->announced : std::min(limit, small_body_bytes);
    auto taking = server_body_budget().take(std::max(first, stream_->body.size()), request.body_caller());
    BodyBudget::Turn turn = co_await std::move(taking);
    auto session = session_.lock();
    if (!session || session->closed || stream_->gone()) co_return false;
    if (turn.hold) {
      stream_->limit = limit;
      stream_->hold = std::move(turn.hold);
      co_return true;
    }
    stream_->retry_after = turn.retry_after;
    refuse(*session, false);
    co_return true;
  }

  void refuse(H2Session& session, bool too_large) {
    stream_->wanted = true;
    stream_->body_too_large = too_large;
    stream_->over_budget = !too_large;
    session.release_body(*stream_);
  }

  void open_window(H2Session& session) {
    if (stream_->streaming) return;
    if (stream_->unconsumed > 0) session.consume(stream_->id, stream_->unconsumed);
    stream_->unconsumed = 0;
    // The whole body is wanted: the client may send the rest at once, as far
    // as the connection's window goes, not one 64 KiB window a round trip (on
    // a loaded machine each waits for the scheduler, and a body at the limit
    // outlasted its client). The body limits bound what is kept either way.
    nghttp2_session_set_local_window_size(session.session, NGHTTP2_FLAG_NONE, stream_->id, connection_window_bytes);
    session.request_write();
  }

  // Waits for more of the body, within what is left of its time; past it
  // the stream is reset and the wait answers false.
  asio::awaitable<bool> await_more() {
    std::shared_ptr<Connection> connection;
    if (auto session = session_.lock()) connection = session->connection;
    std::optional<ClientWait> waiting;
    if (connection) waiting.emplace(*connection);
    const auto started = Clock::now();
    const std::size_t before = stream_->received;
    error_code ec;
    stream_->body_ready->expires_after(stream_->body_clock.next_wait());
    co_await stream_->body_ready->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    stream_->body_clock.waited(started, stream_->received - before);
    const bool expired = !ec && stream_->received == before;
    if (!expired || stream_->state == StreamState::closed || stream_->body_complete || stream_->body_too_large ||
        stream_->over_budget)
      co_return true;
    auto session = session_.lock();
    if (!session || session->closed) co_return true;
    session->abandon_answer(*stream_);
    session->release_body(*stream_);
    co_return false;
  }

  std::weak_ptr<H2Session> session_;
  std::shared_ptr<Stream> stream_;
};

// A reset of the stream or the end of the connection tells a waiting handler
// that its client has gone.
class Http2CloseNotice final : public ConnectionCloseNotice {
 public:
  Http2CloseNotice(std::weak_ptr<H2Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  bool closed() override {
    const auto session = session_.lock();
    return !session || session->closed || stream_->state == StreamState::closed;
  }
  void wake_on_close(std::weak_ptr<platform::WakeSignal> signal) override {
    if (!closed() && !stream_->gone()) {
      stream_->close_wakes.push_back(std::move(signal));
      return;
    }
    if (const auto raised = signal.lock()) raised->raise();
  }

 private:
  std::weak_ptr<H2Session> session_;
  std::shared_ptr<Stream> stream_;
};

// The transport's own answer to a head it will not serve, as HTTP/1.1 gives it.
HttpResponse refusal_response(unsigned status) {
  HttpResponse response;
  response.status = status;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body = status == 414 ? "URI Too Long" : "Request Header Fields Too Large";
  set_fixed_headers(response);
  return response;
}

void H2Session::dispatch(const std::shared_ptr<Stream>& stream) {
  enter(*stream, StreamState::working);
  if (stream->refusal) {
    stream->body_dropped = true;
    release_body(*stream, false);
    HttpResponse response = refusal_response(stream->refusal);
    submit(*stream, response, false);
    update_busy();
    return;
  }
  // Answers the client has not taken hold enough memory: this one waits.
  if (held_answers >= pace.http2_answer_buffer_bytes) {
    waiting.push_back(stream);
    update_busy();
    return;
  }
  start(stream);
}

void H2Session::run_waiting() {
  while (!waiting.empty() && !closed && held_answers < pace.http2_answer_buffer_bytes) {
    auto stream = std::move(waiting.front());
    waiting.pop_front();
    if (stream->state != StreamState::closed) start(stream);
  }
}

void H2Session::start(const std::shared_ptr<Stream>& stream) {
  if (!stream->body_complete) stream->request.body_source = std::make_shared<Http2BodySource>(weak_from_this(), stream);
  stream->request.close_notice = std::make_shared<Http2CloseNotice>(weak_from_this(), stream);
  ++open_handlers;
  update_busy();
  asio::co_spawn(executor, handle(shared_from_this(), stream), asio::detached);
}

// A streamed body over one stream: every piece handed to the session at
// once, the next write waiting until it has been taken.
class Http2BodyWriter final : public BodyWriter {
 public:
  Http2BodyWriter(std::shared_ptr<H2Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<bool> write(std::string piece) override {
    if (gone()) co_return false;
    if (piece.empty()) co_return true;
    // Progress is the client taking bytes: a piece added to bytes still
    // waiting, a keep-alive say, is none.
    if (stream_->pending.empty()) stream_->progress_at = Clock::now();
    stream_->pending.append(piece);
    session_->update_held(*stream_);
    nghttp2_session_resume_data(session_->session, stream_->id);
    session_->request_write();
    error_code ignored;
    const ClientWait waiting(*session_->connection);
    // A piece its client has not taken within the idle time ends the answer,
    // however little it opens its window meanwhile: a producer that waits
    // for it holds what it answers from, a job's result among them.
    const TimePoint due = Clock::now() + session_->limits.idle_timeout;
    while (!gone() && !stream_->pending.empty()) {
      if (Clock::now() >= due) {
        session_->abandon_answer(*stream_);
        session_->after_answers_moved();
        break;
      }
      stream_->drained->expires_at(due);
      co_await stream_->drained->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return !gone();
  }

  asio::awaitable<bool> pause(std::chrono::milliseconds period) override {
    if (gone()) co_return false;
    stream_->paused->expires_after(period);
    error_code ignored;
    co_await stream_->paused->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return !gone();
  }

  asio::awaitable<bool> idle(std::chrono::milliseconds period) override {
    const ResumableWait waiting(*session_->connection);
    auto pausing = pause(period);
    co_return co_await std::move(pausing);
  }

  bool closed() const override { return gone(); }

 private:
  bool gone() const { return stream_->gone() || session_->closed; }

  std::shared_ptr<H2Session> session_;
  std::shared_ptr<Stream> stream_;
};

asio::awaitable<void> H2Session::handle(std::shared_ptr<H2Session> self, std::shared_ptr<Stream> stream) {
  const AtWork at_work(*self->connection);
  try {
    HttpRequest request = std::move(stream->request);
    const bool head = request.method == "HEAD";
    HttpResponse response;
    try {
      response = co_await (*self->router)(std::move(request));
    } catch (...) {
      response = internal_error_response();
    }
    // The body is the handler's or nobody's now; one it never asked for is
    // not let in any more.
    if (!stream->body_complete) {
      stream->body_dropped = true;
      self->release_body(*stream, stream->wanted);
    }
    note_memory_freed(self->executor, stream->received + response.body.size());
    if (!self->closed && !stream->gone()) {
      self->submit(*stream, response, head);
      if (response.stream && !head) {
        Http2BodyWriter writer(self, stream);
        bool whole = true;
        try {
          co_await response.stream(writer);
        } catch (...) {
          whole = false;
        }
        // A producer that failed leaves its answer broken: the stream is
        // reset, so that the client cannot take a part for the whole.
        if (!self->closed && !stream->gone()) {
          if (whole) {
            self->enter(*stream, StreamState::ending);
            nghttp2_session_resume_data(self->session, stream->id);
            self->request_write();
          } else {
            self->abandon_answer(*stream, NGHTTP2_INTERNAL_ERROR);
            self->after_answers_moved();
          }
        }
      }
    }
  } catch (...) {
    // Ends this stream's answer only.
  }
  --self->open_handlers;
  if (!self->closed) self->update_busy();
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string received,
                                  std::shared_ptr<const Router> router, std::optional<tcp::endpoint> peer,
                                  const ServerLimits& limits, const ClientPace& pace) {
  auto session =
      std::make_shared<H2Session>(std::move(connection), std::move(router), std::move(peer), limits, pace);
  co_await session->run(std::move(received));
}

}  // namespace tavrin::server
