// tavrin-standin-engine: a small engine of our own that speaks the engine's
// command line, log lines and loopback HTTP protocol as the server uses them,
// so that the server's tests run against a real process. What it does is set
// by the scenario file beside it (its members are listed in
// standin_scenario.hpp); it records its start and every request it gets in
// `standin-record.jsonl` beside it, one JSON object a line.
//
//   tavrin-standin-engine --list-devices      prints the device listing
//   tavrin-standin-engine --version           prints its build, as llama-server does
//   tavrin-standin-engine --model ... (the engine command line)
//
// Requests: every path wants "Authorization: Bearer <key>", the key being the
// whole content of the --api-key-file. GET /health, GET /props, GET /slots
// (with --slots), GET /metrics (with --metrics), POST /apply-template,
// /tokenize, /v1/chat/completions/input_tokens and /v1/chat/completions
// (plain, or streamed as server-sent events).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/standin_command_line.hpp"
#include "test-support/standin_log.hpp"
#include "test-support/standin_protocol.hpp"
#include "test-support/standin_record.hpp"
#include "test-support/standin_scenario.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tavrin::standin;

volatile std::sig_atomic_t sigterm_exit_status = -1;

// As llama-server ends on SIGTERM: by SIGABRT (with no core left behind),
// unless the scenario names a status.
extern "C" void exit_on_sigterm(int) {
  if (sigterm_exit_status >= 0) ::_exit(sigterm_exit_status);
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(SIGABRT, SIG_DFL);
  ::abort();
}

template <typename Answer>
asio::awaitable<void> session(tcp::socket socket, Answer answer_one) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 30);
    boost::system::error_code ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const Request request = parser.release();
    if (!co_await answer_one(stream, request)) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Answer>
asio::awaitable<void> serve(tcp::acceptor& acceptor, Answer answer_one) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), answer_one), asio::detached);
  }
}

std::optional<tcp::acceptor> listen_on(asio::io_context& io, const std::string& host, unsigned short port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

// The port thief: another process, in a session of its own, holds the port
// and answers 200 to everything, recording what it got. It dies with the
// stand-in. Returns in the stand-in once the thief listens (false when it
// could not).
bool start_port_thief(const CommandLine& command_line, const fs::path& folder) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid > 0) {
    ::close(ready[1]);
    char byte = 0;
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return listening;
  }
  ::close(ready[0]);
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const RecordFile record(folder / thief_record_file_name);
  record.append({{"record", "start"}, {"pid", ::getpid()}, {"port", command_line.port}});
  asio::io_context io;
  auto acceptor = listen_on(io, command_line.host, command_line.port);
  if (!acceptor) ::_exit(1);
  if (::write(ready[1], "1", 1) != 1) ::_exit(1);
  ::close(ready[1]);
  auto answer_all = [&record](beast::tcp_stream& stream, const Request& request) {
    return answer_everything(record, stream, request);
  };
  asio::co_spawn(io, serve(*acceptor, answer_all), asio::detached);
  io.run();
  ::_exit(0);
}

asio::awaitable<void> exit_when_triggered(const Engine& engine, fs::path trigger) {
  asio::steady_timer timer(co_await asio::this_coro::executor, engine.ready_at);
  for (;;) {
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::error_code error;
    if (fs::exists(trigger, error)) ::_exit(engine.scenario.exit_trigger_status);
    timer.expires_after(std::chrono::milliseconds(10));
  }
}

int list_devices(const Scenario& scenario) {
  const auto& listing = scenario.listing;
  write_all(1, listing.standard_output ? *listing.standard_output : default_device_listing(scenario));
  write_all(2, listing.standard_error);
  if (listing.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(listing.sleep_ms));
  return listing.exit_status;
}

std::optional<std::string> read_key(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (key.empty()) return std::nullopt;
  return key;
}

int run(int argc, char** argv) {
  const auto started = Clock::now();
  std::signal(SIGPIPE, SIG_IGN);
  std::error_code error;
  const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (error) return usage_exit_status;
  const RecordFile record(folder / record_file_name);
  record_start(record, argc, argv);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto command_line = parse_command_line(arguments);
  if (!command_line) {
    print_error(command_line.error());
    return usage_exit_status;
  }
  auto scenario = load_scenario(folder / scenario_file_name);
  if (!scenario) {
    print_error(scenario.error());
    return scenario_exit_status;
  }
  sigterm_exit_status = scenario->sigterm_status.value_or(-1);
  std::signal(SIGTERM, exit_on_sigterm);
  if (command_line->list_devices) return list_devices(*scenario);
  if (command_line->version) {
    write_all(2, "version: 6500 (0a1b2c3d)\nbuilt with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n");
    return 0;
  }

  const auto key = read_key(command_line->api_key_file);
  if (!key) {
    print_error("cannot read the key file " + command_line->api_key_file);
    return usage_exit_status;
  }

  const auto log = start_log(*scenario, *command_line);
  if (!log) {
    print_error(log.error());
    return 1;
  }
  for (const auto& line : log->lines) write_all(2, line + "\n");
  if (log->out_of_memory) return 1;
  if (scenario->exit_at_start_status) return *scenario->exit_at_start_status;

  if (scenario->port_thief) {
    if (!start_port_thief(*command_line, folder)) {
      print_error("the port thief did not start");
      return 1;
    }
    for (;;) ::pause();
  }
  if (scenario->listen_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(scenario->listen_delay_ms));

  asio::io_context io;
  auto acceptor = listen_on(io, command_line->host, command_line->port);
  if (!acceptor) {
    print_error("couldn't bind HTTP server socket, hostname: " + command_line->host +
                ", port: " + std::to_string(command_line->port));
    return 1;
  }
  write_all(
      2, "main: server is listening on http://" + command_line->host + ":" + std::to_string(command_line->port) + "\n");

  const auto ready_at = started + std::chrono::milliseconds(scenario->loading_ms);
  Engine engine{std::move(*scenario), std::move(*command_line), *key, record, ready_at, {}};
  if (engine.scenario.page_model && !engine.loop.map_model(engine.command_line.model)) {
    print_error("cannot map the model " + engine.command_line.model);
    return 1;
  }
  auto answer_one = [&engine](beast::tcp_stream& stream, const Request& request) {
    return answer(engine, stream, request);
  };
  asio::co_spawn(io, serve(*acceptor, answer_one), asio::detached);
  if (engine.scenario.exit_trigger && !engine.scenario.never_ready)
    asio::co_spawn(io, exit_when_triggered(engine, folder / *engine.scenario.exit_trigger), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
