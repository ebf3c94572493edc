#include "ai-server/front_door/tests/front_door_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/security_headers.hpp"

extern char** environ;

namespace tavrin::testing {

namespace asio = boost::asio;
using namespace tavrin::server;

AppState make_test_state(const std::filesystem::path& data_dir) {
  AppState state;
  state.shared = std::make_shared<Locked<SharedData>>();
  state.paths = std::make_shared<DataPaths>();
  state.paths->data_dir = data_dir;
  state.local_hosts = std::make_shared<const std::set<std::string>>(std::set<std::string>{"localhost", "127.0.0.1", "::1"});
  state.clock = [] { return std::uint64_t{1'000'000}; };
  return state;
}

HttpRequest make_request(std::string method, std::string target, Headers headers, std::string peer) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = std::move(headers);
  if (!request.header("host")) request.headers.emplace_back("Host", "localhost:32180");
  if (!peer.empty()) request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 51000);
  return request;
}

GuardedRoute::GuardedRoute(AppState state, HttpsRules https) {
  *answer = json_response(200, "{}");
  door = FrontDoor{std::move(state), std::move(https),
                   [reached = reached, answer = answer](HttpRequest request) -> asio::awaitable<HttpResponse> {
                     *reached = std::move(request);
                     co_return *answer;
                   }};
}

HttpResponse GuardedRoute::send(HttpRequest request) {
  reached->reset();
  return run_sync(request_guard(door, std::move(request)));
}

HttpResponse GuardedRoute::send_outer(HttpRequest request) {
  reached->reset();
  return run_sync(security_headers(door, std::move(request)));
}

std::string error_code(const HttpResponse& response) {
  auto value = json::parse_value(response.body);
  if (!value || !value->is_object()) return "";
  const auto* error = value->as_object().if_contains("error");
  if (!error || !error->is_object()) return "";
  const auto* code = error->as_object().if_contains("code");
  return code && code->is_string() ? std::string(code->as_string()) : "";
}

CurlResult run_curl(const std::vector<std::string>& args) {
  int out_pipe[2];
  CurlResult result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{"curl", "-s", "-i", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  std::string out;
  char chunk[4096];
  ssize_t n = 0;
  while (spawned == 0 && (n = ::read(out_pipe[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  if (spawned != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  const auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return result;
  const std::string head = out.substr(0, end);
  result.body = out.substr(end + 4);
  std::size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    auto line_end = head.find("\r\n", line_start);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string line = head.substr(line_start, line_end - line_start);
    if (first) {
      const auto space = line.find(' ');
      result.protocol = line.substr(0, space);
      result.status = static_cast<unsigned>(std::stoul(line.substr(space + 1, 3)));
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      result.headers.emplace_back(line.substr(0, colon), value);
    }
    line_start = line_end + 2;
  }
  return result;
}

LocalServer::LocalServer(Router router) {
  asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor.local_endpoint().port();
  server_ = std::make_shared<HttpServer>(std::move(acceptor), std::move(router));
  asio::co_spawn(io_, server_->serve(), asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

LocalServer::~LocalServer() {
  server_->abort();
  for (auto& thread : threads_) thread.join();
}

CurlStream::CurlStream(const std::vector<std::string>& args) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{"curl", "-s", "-N", "--max-time", "60"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "curl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  out_ = out_pipe[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

CurlStream::~CurlStream() {
  stop();
  if (out_ >= 0) ::close(out_);
}

bool CurlStream::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n == 0) return output_.find(text) != std::string::npos;
    if (n > 0) output_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void CurlStream::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tavrin::testing
