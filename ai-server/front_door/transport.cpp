#include "ai-server/front_door/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/body_decoding.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/fixed_headers.hpp"
#include "ai-server/front_door/http2.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// The first header of that name takes the value; later ones go.
void replace_header(Headers& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); }),
                headers.end());
}

constexpr std::uint32_t header_limit_bytes = 64 * 1024;

// A streamed HTTP/1.1 body: chunked, each piece written at once; a read that
// ends on the otherwise silent socket tells that the client has gone.
class Http1BodyWriter final : public BodyWriter {
 public:
  Http1BodyWriter(tcp::socket& socket, bool chunked)
      : socket_(socket), chunked_(chunked), timer_(socket.get_executor()) {}

  asio::awaitable<bool> write(std::string piece) override {
    if (gone_) co_return false;
    if (piece.empty()) co_return true;  // an empty chunk would end the body
    boost::system::error_code ec;
    if (chunked_) {
      auto chunk = http::make_chunk(asio::buffer(piece));
      co_await asio::async_write(socket_, chunk, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      auto bytes = asio::buffer(piece);
      co_await asio::async_write(socket_, bytes, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) lost();
    co_return !gone_;
  }

  asio::awaitable<bool> pause(std::chrono::milliseconds period) override {
    if (gone_) co_return false;
    timer_.expires_after(period);
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return !gone_;
  }

  bool closed() const override { return gone_; }

  void lost() {
    gone_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> finish() {
    if (gone_ || !chunked_) co_return;
    auto last = http::make_chunk_last();
    boost::system::error_code ec;
    co_await asio::async_write(socket_, last, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) lost();
  }

 private:
  tcp::socket& socket_;
  bool chunked_;
  bool gone_ = false;
  asio::steady_timer timer_;
};

// Runs the producer of a streamed answer; the connection closes afterwards.
asio::awaitable<void> write_streamed(tcp::socket& socket, HttpResponse& response, unsigned version) {
  http::response<http::empty_body> head;
  head.result(response.status);
  head.version(version == 10 ? 10 : 11);
  for (auto& [name, value] : response.headers) head.insert(name, value);
  const bool chunked = version != 10;
  head.chunked(chunked);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  boost::system::error_code ec;
  co_await http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto writer = std::make_shared<Http1BodyWriter>(socket, chunked);
  auto watcher_done = std::make_shared<asio::steady_timer>(socket.get_executor(), asio::steady_timer::time_point::max());
  auto watcher_finished = std::make_shared<bool>(false);
  auto watch = [](tcp::socket& watched, std::shared_ptr<Http1BodyWriter> w, std::shared_ptr<asio::steady_timer> done,
                  std::shared_ptr<bool> finished) -> asio::awaitable<void> {
    char scratch[512];
    boost::system::error_code read_error;
    while (!read_error)
      co_await watched.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, read_error));
    w->lost();
    *finished = true;
    done->cancel();
  };
  asio::co_spawn(socket.get_executor(), watch(socket, writer, watcher_done, watcher_finished), asio::detached);

  try {
    co_await response.stream(*writer);
  } catch (...) {
    writer->lost();
  }
  co_await writer->finish();
  boost::system::error_code ignored;
  socket.cancel(ignored);
  if (!*watcher_finished)
    co_await watcher_done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Sends nothing more and reads until the client closes, for a second at most.
asio::awaitable<void> discard_until_closed(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(1));
  deadline.async_wait([&socket](boost::system::error_code waited) {
    if (!waited) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  char scratch[16 * 1024];
  while (!ec) co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  deadline.cancel();
}

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
asio::awaitable<std::optional<bool>> opens_with_http2_preface(tcp::socket& socket, beast::flat_buffer& buffer) {
  while (true) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), http2_preface.size());
    if (seen.substr(0, n) != http2_preface.substr(0, n)) co_return false;
    if (n == http2_preface.size()) co_return true;
    boost::system::error_code ec;
    const std::size_t got = co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    buffer.commit(got);
  }
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

void HttpRequest::set_header(std::string name, std::string value) { replace_header(headers, std::move(name), std::move(value)); }

std::string_view HttpRequest::path() const {
  std::string_view path = target;
  if (!path.empty() && path.front() != '/') {
    // Absolute form: the path begins after the authority.
    if (const auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
      path.remove_prefix(scheme_end + 3);
      const auto slash = path.find_first_of("/?#");
      path = slash == std::string_view::npos || path[slash] != '/' ? std::string_view("/") : path.substr(slash);
    }
  }
  return path.substr(0, path.find('?'));
}

asio::awaitable<bool> HttpRequest::read_body() {
  if (!body_source) co_return true;
  auto source = std::move(body_source);
  co_return co_await source->read(*this);
}

HttpResponse internal_error_response() {
  HttpResponse response;
  response.status = 500;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body = "Internal Server Error";
  set_fixed_headers(response);
  return response;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpResponse::set_header(std::string name, std::string value) {
  replace_header(headers, std::move(name), std::move(value));
}

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool busy = false;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(tcp::acceptor a, Router r) : acceptor(std::move(a)), router(std::move(r)) {}

  tcp::acceptor acceptor;
  Router router;
  std::mutex mutex;
  bool draining = false;
  bool accepting = true;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::shared_ptr<asio::steady_timer> idle_waiter;
  std::shared_ptr<asio::steady_timer> deadline;

  static void close_on_strand(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] {
      boost::system::error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->socket.close(ignored);
    });
  }

  // Wakes serve() once draining has emptied the connection table.
  void notify_if_drained() {
    std::shared_ptr<asio::steady_timer> waiter;
    {
      std::lock_guard lock(mutex);
      if (!draining || !connections.empty() || accepting) return;
      waiter = idle_waiter;
    }
    if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }

  void stop(std::optional<std::chrono::milliseconds> grace) {
    std::vector<std::shared_ptr<Connection>> to_close;
    {
      std::lock_guard lock(mutex);
      draining = true;
      for (auto& [id, connection] : connections)
        if (!grace || !connection->busy) to_close.push_back(connection);
    }
    auto self = shared_from_this();
    asio::post(acceptor.get_executor(), [self] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
    });
    for (auto& connection : to_close) close_on_strand(connection);
    if (grace) {
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), *grace);
      {
        std::lock_guard lock(mutex);
        deadline = timer;
      }
      timer->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->stop(std::nullopt);
      });
    }
    notify_if_drained();
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id) {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    std::optional<tcp::endpoint> peer;
    if (auto endpoint = connection->socket.remote_endpoint(ec); !ec) peer = endpoint;
    const auto http2 = co_await opens_with_http2_preface(connection->socket, buffer);
    if (http2 && *http2) {
      ConnectionControl control{[self, connection](bool busy) {
                                  std::lock_guard lock(self->mutex);
                                  connection->busy = busy;
                                },
                                [self] {
                                  std::lock_guard lock(self->mutex);
                                  return self->draining;
                                }};
      std::string received = beast::buffers_to_string(buffer.data());
      Router routes = router;
      co_await serve_http2(connection->socket, std::move(received), std::move(routes), peer, std::move(control));
    } else if (http2) {
      co_await serve_http1(connection, buffer, peer);
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->socket.close(ignored);
    {
      std::lock_guard lock(mutex);
      connections.erase(id);
    }
    notify_if_drained();
  }

  asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection, beast::flat_buffer& buffer,
                                    std::optional<tcp::endpoint> peer) {
    boost::system::error_code ec;
    while (true) {
      {
        std::lock_guard lock(mutex);
        connection->busy = false;
        if (draining) break;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(header_limit_bytes);
      parser.body_limit(body_limit_bytes);
      co_await http::async_read_header(connection->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Past the limit the body stays unread: the request is still routed,
      // and the connection ends after its answer.
      bool too_large = ec == http::error::body_limit;
      if (ec && !too_large) break;
      {
        std::lock_guard lock(mutex);
        connection->busy = true;
      }
      if (!too_large && !parser.is_done()) {
        if (ascii_iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on(http::status::continue_, 11);
          co_await http::async_write(connection->socket, go_on, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        co_await http::async_read(connection->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        too_large = ec == http::error::body_limit;
        if (ec && !too_large) break;
      }
      auto& message = parser.get();
      HttpRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      request.version = message.version();
      for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
      if (too_large) request.body_too_large = true;
      else request.body = std::move(message.body());
      request.peer = peer;
      bool keep_alive = message.keep_alive() && !too_large;
      const bool head = request.method == "HEAD";
      const unsigned version = message.version();
      HttpResponse response;
      try {
        response = co_await router(std::move(request));
      } catch (...) {
        response = internal_error_response();
        keep_alive = false;
      }
      {
        std::lock_guard lock(mutex);
        if (draining) keep_alive = false;
      }
      if (response.stream && !head) {
        co_await write_streamed(connection->socket, response, version);
        break;
      }
      http::response<http::string_body> out;
      out.result(response.status);
      out.version(version == 10 ? 10 : 11);
      for (auto& [name, value] : response.headers) out.insert(name, value);
      if (head) {
        // The headers of the answer to GET, without its body.
        out.content_length(response.body.size());
      } else {
        out.body() = std::move(response.body);
        out.prepare_payload();
      }
      out.keep_alive(keep_alive);
      co_await http::async_write(connection->socket, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) {
        // The rest of a refused body is read away, so that closing does not
        // reset the connection before the client has the answer.
        if (!ec && too_large) co_await discard_until_closed(connection->socket);
        break;
      }
    }
  }
};

HttpServer::HttpServer(tcp::acceptor acceptor, Router router)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router))) {}

HttpServer::~HttpServer() = default;

asio::awaitable<boost::system::error_code> HttpServer::serve() {
  auto impl = impl_;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code result;
  while (true) {
    auto strand = asio::make_strand(executor);
    boost::system::error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(impl->mutex);
      if (!impl->draining) result = ec;
      break;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(impl->mutex);
      if (impl->draining) continue;
      id = impl->next_id++;
      impl->connections.emplace(id, connection);
    }
    asio::co_spawn(strand, impl->session(connection, id), asio::detached);
  }
  if (result) {
    impl->stop(std::nullopt);
  }
  auto waiter = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard lock(impl->mutex);
    impl->accepting = false;
    impl->idle_waiter = waiter;
  }
  while (true) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->connections.empty()) break;
    }
    // A short period as well as the wake-up: a wake-up posted just before the
    // wait began is not lost.
    waiter->expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ignored;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::shared_ptr<asio::steady_timer> deadline;
  {
    std::lock_guard lock(impl->mutex);
    deadline = impl->deadline;
  }
  if (deadline) asio::post(deadline->get_executor(), [deadline] { deadline->cancel(); });
  co_return result;
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) { impl_->stop(deadline); }

void HttpServer::abort() { impl_->stop(std::nullopt); }

}  // namespace tavrin::server
