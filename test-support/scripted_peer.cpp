/*
 * Serves scripted HTTP/1.1 answers on a loopback port, for tests that need a peer they control.
 * One thread accepts connections and gives each a worker, which reads a single request, logs it,
 * runs the script set for its path (or answers 404) and closes. One mutex guards the scripts, the
 * log, the worker list and the open sockets. The destructor raises the stop flag, wakes what
 * waits, and joins the acceptor before the workers.
 */
#include "test-support/scripted_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "ai-core/unicode.hpp"

namespace tavrin::test_support {

namespace {

std::string reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

// Names compare without regard to case, and the first match wins. A header with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> ScriptedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return value;
  return std::nullopt;
}

Script answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  // The script owns its body and headers and only reads them, so it can answer any number of
  // requests.
  return [status, body = std::move(body), headers = std::move(headers)](const ScriptedRequest&, ScriptedReply& reply) {
    reply.head(status, headers, body.size());
    reply.send(body);
  };
}

struct ScriptedPeer::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  // Atomic because the accept loop reads it without the mutex.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  std::condition_variable stopped;
  std::map<std::string, Script, std::less<>> scripts;
  std::vector<ScriptedRequest> log;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers;
  std::set<int> open;

  class Reply final : public ScriptedReply {
   public:
    Reply(Impl& impl, int fd) : impl_(impl), fd_(fd) {}
    // Without a content length the client learns the body's end from the closing connection, which
    // lets a script stream or break off midway.
    void head(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
              std::optional<std::size_t> content_length) override {
      std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
      for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
      if (content_length) text += "Content-Length: " + std::to_string(*content_length) + "\r\n";
      text += "Connection: close\r\n\r\n";
      send(text);
    }
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
    // has gone into a false result; otherwise SIGPIPE would end the test process.
    bool send(std::string_view bytes) override {
      while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // Returns early when the peer is being destroyed, so a long pause does not hold up the
    // destructor.
    void pause(std::chrono::milliseconds duration) override {
      std::unique_lock lock(impl_.mutex);
      impl_.stopped.wait_for(lock, duration, [&] { return impl_.stopping.load(); });
    }

   private:
    Impl& impl_;
    int fd_;
  };

  // Gives nullopt when the connection ends before the request is whole; such a request is neither
  // logged nor answered.
  std::optional<ScriptedRequest> read_request(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ScriptedRequest request;
    std::string_view head(data.data(), head_end);
    const auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    request.method = std::string(line.substr(0, first));
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    request.target = std::string(line.substr(first + 1, second - first - 1));
    std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view header = rest.substr(0, end);
      const auto colon = header.find(':');
      if (colon != std::string_view::npos)
        request.headers.emplace_back(std::string(trim_ascii_whitespace(header.substr(0, colon))),
                                     std::string(trim_ascii_whitespace(header.substr(colon + 1))));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    std::size_t length = 0;
    if (const auto value = request.header("content-length")) length = std::stoull(*value);
    // Part of the body may have come with the head. With a Content-Length of 25 and 10 bytes
    // already here, the loop waits for the other 15.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

  void serve(int fd) {
    if (auto request = read_request(fd)) {
      Script script;
      {
        std::lock_guard lock(mutex);
        // Logged before the script runs, so a test that has received an answer finds its request
        // in the log.
        log.push_back(*request);
        const std::string path = request->target.substr(0, request->target.find('?'));
        // The script is copied and run after the lock is released: pause() takes the same mutex
        // and would deadlock, and other connections would have to wait.
        if (auto found = scripts.find(path); found != scripts.end()) script = found->second;
      }
      Reply reply(*this, fd);
      if (script) {
        script(*request, reply);
      } else {
        answer(404, R"({"error":{"code":"NOT_FOUND","message":"NOT_FOUND","type":"invalid_request_error"}})",
               {{"Content-Type", "application/json"}})(*request, reply);
      }
    }
    // Forgetting and closing the socket under one lock keeps the destructor from shutting down a
    // descriptor number the system has since given to something else.
    std::lock_guard lock(mutex);
    open.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd entry{listener, POLLIN, 0};
      // The 50 ms limit lets the loop notice the stop flag when no client connects.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      open.insert(fd);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

ScriptedPeer::ScriptedPeer() : impl_(std::make_unique<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0)
    throw std::runtime_error("scripted peer: cannot listen");
  socklen_t size = sizeof address;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size);
  impl_->port = ntohs(address.sin_port);
  // Started last, once the listener and port are set. The thread keeps a plain pointer to Impl, so
  // the destructor must join it before Impl goes.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a script entering pause() cannot check the flag, miss the
    // notification and then sleep its full time.
    impl_->stopping = true;
    // Shutting a socket down makes a worker blocked in recv or send on it return; the worker still
    // does the closing.
    for (const int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped.notify_all();
  // Once the acceptor has ended, no new workers are added, so the list taken below is complete.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // The list is moved out because a worker needs the mutex to finish; joining while holding it
    // would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& worker : workers) worker.join();
  ::close(impl_->listener);
}

std::uint16_t ScriptedPeer::port() const { return impl_->port; }

std::string ScriptedPeer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Replaces an earlier script for the path. A request already being answered keeps the copy it
// took.
void ScriptedPeer::on(const std::string& path, Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path] = std::move(script);
}

std::vector<ScriptedRequest> ScriptedPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Works on a snapshot of the log. Queries are cut off before comparing, so `path` must be given
// without one.
std::vector<ScriptedRequest> ScriptedPeer::requests_for(std::string_view path) const {
  std::vector<ScriptedRequest> found;
  for (auto& request : requests())
    if (request.target.substr(0, request.target.find('?')) == path) found.push_back(request);
  return found;
}

}  // namespace tavrin::test_support
