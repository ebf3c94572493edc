/*
 * Runs a small HTTP/1.1 server on one background thread, with a coroutine that accepts and one
 * more for each connection. A request is logged, offered to the responder, then looked up by path,
 * and the resource found is shaped by its Range header and written out with the faults it asks
 * for. Callers change resources, cuts and delays from their own threads, so the state shared with
 * the coroutines is guarded by one mutex, which is not held across a wait. The constructors must
 * finish the TLS or plain setup before listen() starts the thread.
 */
#include "test-support/fake_https_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <thread>

namespace tavrin::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

// Header names match in any case. The casts matter because tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Without a "?" find gives npos, and substr then keeps the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// "bytes=N-": N; anything else is no range this service understands.
std::optional<std::size_t> range_start(std::string_view value) {
  if (!value.starts_with("bytes=") || !value.ends_with("-")) return std::nullopt;
  // Drops the six characters of "bytes=" and the final dash: "bytes=40-" has 9 characters, so 2
  // are taken, "40". "bytes=-" leaves nothing and is refused below.
  const auto digits = value.substr(6, value.size() - 7);
  if (digits.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::string reason_text(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
  }
}

struct Answer {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
};

// What a request gets: its resource shaped by the Range it asked for.
Answer shape(const Resource& resource, std::optional<std::string_view> range) {
  Answer answer{resource.status, resource.headers, resource.body};
  // Flipped before the range is applied, so the offset counts in the whole body: with alter_at 10
  // and "bytes=8-" the third byte sent is the changed one. An offset past the end changes nothing.
  if (resource.alter_at && *resource.alter_at < answer.body.size())
    answer.body[*resource.alter_at] = static_cast<char>(answer.body[*resource.alter_at] ^ 0x01);
  if (resource.status != 200 || !range) return answer;
  const auto start = range_start(*range);
  if (!start || resource.range == RangeAnswer::ignore) return answer;
  const std::size_t size = answer.body.size();
  // Tested before the 416 case, so a start past the end also gets the whole body as a 206 from
  // byte 0.
  if (resource.range == RangeAnswer::wrong) {
    answer.status = 206;
    answer.headers.emplace_back("content-range", "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size));
    return answer;
  }
  // A start equal to the size is already past the end, as the last byte is size - 1; an empty body
  // therefore answers 416 to every range it understands.
  if (*start >= size) {
    answer.status = 416;
    answer.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
    answer.body.clear();
    return answer;
  }
  answer.status = 206;
  // The last position is inclusive: "bytes=40-" on 100 bytes gives "bytes 40-99/100" and a body of
  // 60 bytes.
  answer.headers.emplace_back("content-range", "bytes " + std::to_string(*start) + "-" + std::to_string(size - 1) +
                                                   "/" + std::to_string(size));
  answer.body = answer.body.substr(*start);
  return answer;
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// The state behind the service, on the heap so that the thread and the coroutines can keep a plain
// pointer to it. The io context is declared first, so the acceptor built on it is destroyed before
// it.
struct FakeHttpsService::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  bool plain = false;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards the members below. The TLS context and the plain flag need no lock, as they are set
  // before the thread starts.
  mutable std::mutex mutex;
  std::map<std::string, Resource, std::less<>> resources;
  std::vector<LoggedRequest> log;
  std::function<std::optional<Resource>(const LoggedRequest&)> responder;
  std::chrono::milliseconds delay{0};
  std::map<std::string, std::size_t, std::less<>> cuts;  // path: bytes of the next answer
  std::size_t accepted = 0;
  std::size_t answering = 0;
  std::size_t most_answering = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Head and body parts go out in separate writes; without this the system could hold a small
      // one back and blur the pauses.
      socket.set_option(tcp::no_delay(true));
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      if (plain) {
        // The coroutine owns the socket from here on, so the connection closes when it ends. Being
        // detached, it neither holds up the next accept nor passes its errors on.
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(Stream(std::move(socket), tls)), asio::detached);
      }
    }
  }

  std::optional<Resource> find(std::string_view path) const {
    std::lock_guard lock(mutex);
    auto found = resources.find(path);
    if (found == resources.end()) return std::nullopt;
    return found->second;
  }

  template <class Connection>
  asio::awaitable<void> serve(Connection stream) {
    if constexpr (std::is_same_v<Connection, Stream>)
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    // Kept across requests, since a read may already take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      // Throws when the client closes or sends something unreadable, which ends this coroutine and
      // with it the connection.
      co_await http::async_read(stream, buffer, request, asio::use_awaitable);
      LoggedRequest logged{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) logged.headers.emplace_back(field.name_string(), field.value());
      std::function<std::optional<Resource>(const LoggedRequest&)> respond;
      std::chrono::milliseconds waits{0};
      {
        std::lock_guard lock(mutex);
        // Logged before any answer, so requests that are later cut or stalled are in the log too.
        log.push_back(logged);
        respond = responder;
        waits = delay;
        most_answering = std::max(most_answering, ++answering);
      }
      // Called on a copy and without the lock, so a responder may itself call the service, for
      // example put(), without deadlock.
      std::optional<Resource> resource = respond ? respond(logged) : std::nullopt;
      if (!resource) resource = find(path_of(logged.target));
      if (!resource) resource = Resource{404, "", {}};
      {
        std::lock_guard lock(mutex);
        // Changes only this request's copy of the resource and takes the entry out, which makes
        // the cut happen once. It overrides a cut the resource has itself.
        if (const auto cut = cuts.find(path_of(logged.target)); cut != cuts.end()) {
          resource->cut_after = cut->second;
          cuts.erase(cut);
        }
      }
      waits += resource->delay;
      if (waits.count() > 0) {
        // A timer and not a sleep, as the one thread must go on serving the other connections
        // meanwhile.
        asio::steady_timer slow(io, waits);
        co_await slow.async_wait(asio::use_awaitable);
      }
      {
        std::lock_guard lock(mutex);
        // The count covers the wait before the head, not the sending. That wait is the only point
        // where the coroutine is suspended while counted, so the maximum passes 1 only when
        // answers are delayed.
        --answering;
      }
      const Answer answer = shape(*resource, logged.header("range"));
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_text(answer.status) + "\r\n";
      // Names the full length even when the body will be cut, which is how the client can tell
      // that bytes are missing.
      head += "content-length: " + std::to_string(answer.body.size()) + "\r\n";
      for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
      head += "\r\n";
      co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
      // The cut counts in the body after shaping: with 60 bytes left by a range, a cut at 80 sends
      // all 60 and the connection stays open.
      const std::size_t sent = std::min(answer.body.size(), resource->cut_after.value_or(answer.body.size()));
      std::size_t at = 0;
      // Offsets 10 and 20 in a 30-byte body give three writes of 10 bytes with a wait before the
      // second and the third. Pauses past the cut are dropped.
      for (const auto& [offset, wait] : resource->pauses) {
        if (offset > sent) break;
        co_await asio::async_write(stream, asio::buffer(answer.body.data() + at, offset - at), asio::use_awaitable);
        at = offset;
        asio::steady_timer pause(io, wait);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_await asio::async_write(stream, asio::buffer(answer.body.data() + at, sent - at), asio::use_awaitable);
      if (resource->stall) {
        asio::steady_timer forever(io, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
      }
      if (sent < answer.body.size()) {
        // Cut: the TCP connection closes without a TLS close.
        boost::system::error_code ignored;
        if constexpr (std::is_same_v<Connection, Stream>) {
          stream.lowest_layer().close(ignored);
        } else {
          stream.close(ignored);
        }
        co_return;
      }
    }
  }
};

FakeHttpsService::FakeHttpsService(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(ca.certificate.string());
  impl_->tls.use_private_key_file(ca.key.string(), asio::ssl::context::pem);
  listen();
}

FakeHttpsService::FakeHttpsService() : impl_(std::make_unique<Impl>()) {
  // Must come before listen(), since the accept loop reads it without the lock.
  impl_->plain = true;
  listen();
}

void FakeHttpsService::listen() {
  // Port 0 lets the system choose; port() asks the acceptor for the result.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpsService::~FakeHttpsService() {
  // Stop drops the pending waits, even the hour of a stalled answer, so the join does not wait for
  // them. The thread must be joined before the state it uses is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeHttpsService::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeHttpsService::put(const std::string& path, Resource resource) {
  std::lock_guard lock(impl_->mutex);
  impl_->resources[path] = std::move(resource);
}

void FakeHttpsService::remove(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->resources.erase(path);
}

void FakeHttpsService::respond_with(std::function<std::optional<Resource>(const LoggedRequest&)> responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

void FakeHttpsService::cut_next(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->cuts[path] = bytes;
}

void FakeHttpsService::delay_answers(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}

std::size_t FakeHttpsService::connections() const {
  std::lock_guard lock(impl_->mutex);
  // Counted at accept, so a connection whose TLS handshake fails is included.
  return impl_->accepted;
}

std::size_t FakeHttpsService::most_at_once() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->most_answering;
}

std::vector<LoggedRequest> FakeHttpsService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<LoggedRequest> FakeHttpsService::requests_for(std::string_view path) const {
  std::vector<LoggedRequest> matching;
  // requests() takes the lock and returns a copy, so this method must not lock as well, and moving
  // out of the copy leaves the log whole.
  for (auto& request : requests())
    if (path_of(request.target) == path) matching.push_back(std::move(request));
  return matching;
}

void FakeHttpsService::clear_log() {
  std::lock_guard lock(impl_->mutex);
  // Only the log is emptied; the connection count and the maximum at once go on from where they
  // were.
  impl_->log.clear();
}

}  // namespace tavrin::test_support
