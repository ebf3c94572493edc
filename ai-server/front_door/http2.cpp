#include "ai-server/front_door/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <map>

#include "ai-core/front_door/body_decoding.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t header_limit_bytes = 64 * 1024;
constexpr std::uint32_t concurrent_streams = 100;
constexpr std::size_t write_batch_bytes = 64 * 1024;

using TimePoint = asio::steady_timer::time_point;

struct Stream {
  explicit Stream(const asio::any_io_executor& executor) : drained(executor), paused(executor) {}

  std::int32_t id = 0;
  HttpRequest request;
  std::size_t header_bytes = 0;
  bool dispatched = false;
  // The answer: bytes handed over but not yet taken by the session.
  std::string pending;
  std::size_t taken = 0;
  bool body_done = false;
  bool closed = false;
  asio::steady_timer drained;  // wakes a producer waiting for its bytes to go
  asio::steady_timer paused;   // a producer's pause

  void close() {
    closed = true;
    drained.cancel();
    paused.cancel();
  }
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Headers that belong to one HTTP/1.1 connection and are not sent here.
bool is_connection_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade" || name == "content-length";
}

struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket& s, Router r, std::optional<tcp::endpoint> p, ConnectionControl c)
      : socket(s),
        executor(s.get_executor()),
        router(std::move(r)),
        peer(std::move(p)),
        control(std::move(c)),
        write_wake(executor),
        writer_done(executor) {}

  ~Session() {
    if (session) nghttp2_session_del(session);
  }

  tcp::socket& socket;  // used only until `closed`
  asio::any_io_executor executor;
  Router router;
  std::optional<tcp::endpoint> peer;
  ConnectionControl control;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  std::size_t open_handlers = 0;
  bool closed = false;
  bool terminating = false;
  bool writer_finished = false;
  asio::steady_timer write_wake;
  asio::steady_timer writer_done;

  static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

  Stream* stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  void request_write() { write_wake.cancel(); }

  void update_busy() {
    const bool busy = open_handlers > 0 || !streams.empty();
    control.set_busy(busy);
    if (!busy && !terminating && control.draining()) {
      terminating = true;
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      request_write();
    }
  }

  // ---------------------------------------------------------------- receiving

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& self = of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>(self.executor);
    stream->id = frame->hd.stream_id;
    stream->request.version = 20;
    stream->request.peer = self.peer;
    nghttp2_session_set_stream_user_data(self.session, stream->id, stream.get());
    self.streams.emplace(stream->id, std::move(stream));
    self.update_busy();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    Session& self = of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream* stream = self.stream_of(frame->hd.stream_id);
    if (!stream) return 0;
    stream->header_bytes += name_length + value_length + 32;
    if (stream->header_bytes > header_limit_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method") stream->request.method = std::move(text);
    else if (key == ":path") stream->request.target = std::move(text);
    else if (key == ":authority") stream->request.authority = std::move(text);
    else if (!key.starts_with(':')) stream->request.headers.emplace_back(std::string(key), std::move(text));
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    Stream* stream = of(user_data).stream_of(stream_id);
    if (!stream || stream->request.body_too_large) return 0;
    if (stream->request.body.size() + length > body_limit_bytes) {
      stream->request.body_too_large = true;
      std::string().swap(stream->request.body);
      return 0;
    }
    stream->request.body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& self = of(user_data);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto found = self.streams.find(frame->hd.stream_id);
    if (found == self.streams.end() || found->second->dispatched) return 0;
    self.dispatch(found->second);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Session& self = of(user_data);
    auto found = self.streams.find(stream_id);
    if (found == self.streams.end()) return 0;
    found->second->close();
    nghttp2_session_set_stream_user_data(self.session, stream_id, nullptr);
    self.streams.erase(found);
    self.update_busy();
    return 0;
  }

  // ---------------------------------------------------------------- answering

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream->pending.size() - stream->taken);
    std::memcpy(out, stream->pending.data() + stream->taken, n);
    stream->taken += n;
    if (stream->taken == stream->pending.size()) {
      stream->pending.clear();
      stream->taken = 0;
      stream->drained.cancel();
      if (stream->body_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
      else if (n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  void submit(Stream& stream, HttpResponse& response, bool head) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    for (auto& [name, value] : response.headers) {
      std::string key = lower_ascii(name);
      if (!is_connection_header(key)) fields.emplace_back(std::move(key), value);
    }
    const bool streamed = response.stream && !head;
    if (!streamed) fields.emplace_back("content-length", std::to_string(response.body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                               name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Session::read_body;
    const bool has_body = streamed || (!head && !response.body.empty());
    if (!streamed) {
      if (!head) stream.pending = std::move(response.body);
      stream.body_done = true;
    }
    nghttp2_submit_response(session, stream.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    request_write();
  }

  void dispatch(const std::shared_ptr<Stream>& stream) {
    stream->dispatched = true;
    ++open_handlers;
    update_busy();
    asio::co_spawn(executor, handle(shared_from_this(), stream), asio::detached);
  }

  static asio::awaitable<void> handle(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream);

  // ---------------------------------------------------------------- the socket

  asio::awaitable<void> write_loop() {
    std::string out;
    boost::system::error_code ec;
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
        co_await asio::async_write(socket, bytes, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        continue;
      }
      if (closed || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) break;
      write_wake.expires_at(TimePoint::max());
      co_await write_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The reader may be waiting on a socket nobody will write to any more.
    if (!closed) socket.cancel(ec);
    writer_finished = true;
    writer_done.cancel();
  }

  asio::awaitable<void> run(std::string received) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
    const int created = nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) co_return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_limit_bytes},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));

    asio::co_spawn(executor, write_loop_of(shared_from_this()), asio::detached);
    bool healthy = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(received.data()),
                                            received.size()) >= 0;
    std::array<char, 16 * 1024> buffer;
    boost::system::error_code ec;
    while (healthy) {
      request_write();
      update_busy();
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      auto space = asio::buffer(buffer);
      const std::size_t n =
          co_await socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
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
    for (auto& [id, stream] : streams) stream->close();
    streams.clear();
    control.set_busy(false);
    socket.cancel(ec);
    request_write();
    if (!writer_finished) {
      writer_done.expires_at(TimePoint::max());
      co_await writer_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> write_loop_of(std::shared_ptr<Session> self) { co_await self->write_loop(); }
};

// A streamed body over one stream: every piece handed to the session at
// once, the next write waiting until it has been taken.
class Http2BodyWriter final : public BodyWriter {
 public:
  Http2BodyWriter(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<bool> write(std::string piece) override {
    if (gone()) co_return false;
    if (piece.empty()) co_return true;
    stream_->pending.append(piece);
    nghttp2_session_resume_data(session_->session, stream_->id);
    session_->request_write();
    boost::system::error_code ignored;
    while (!gone() && !stream_->pending.empty()) {
      stream_->drained.expires_at(TimePoint::max());
      co_await stream_->drained.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return !gone();
  }

  asio::awaitable<bool> pause(std::chrono::milliseconds period) override {
    if (gone()) co_return false;
    stream_->paused.expires_after(period);
    boost::system::error_code ignored;
    co_await stream_->paused.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return !gone();
  }

  bool closed() const override { return gone(); }

 private:
  bool gone() const { return stream_->closed || session_->closed; }

  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
};

asio::awaitable<void> Session::handle(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
  HttpRequest request = std::move(stream->request);
  const bool head = request.method == "HEAD";
  HttpResponse response;
  try {
    response = co_await self->router(std::move(request));
  } catch (...) {
    response = internal_error_response();
  }
  if (!self->closed && !stream->closed) {
    self->submit(*stream, response, head);
    if (response.stream && !head) {
      Http2BodyWriter writer(self, stream);
      try {
        co_await response.stream(writer);
      } catch (...) {
      }
      if (!self->closed && !stream->closed) {
        stream->body_done = true;
        nghttp2_session_resume_data(self->session, stream->id);
        self->request_write();
      }
    }
  }
  --self->open_handlers;
  if (!self->closed) self->update_busy();
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, std::string received, Router router,
                                  std::optional<tcp::endpoint> peer, ConnectionControl control) {
  auto session = std::make_shared<Session>(socket, std::move(router), std::move(peer), std::move(control));
  co_await session->run(std::move(received));
}

}  // namespace tavrin::server
