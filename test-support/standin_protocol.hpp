#pragma once
// The engine's loopback protocol as the stand-in answers it: the key check,
// health while loading, props, template, tokens, the input-token count, plain
// and streamed completions that stop when their client closes the
// connection, and, with their switches, the metrics and the one slot whose
// counters move while a completion runs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/standin_command_line.hpp"
#include "test-support/standin_record.hpp"
#include "test-support/standin_scenario.hpp"

namespace tavrin::standin {

struct Slot {
  std::uint64_t id_task = 0;
  bool is_processing = false;
  std::uint64_t prompt_processed = 0;
  std::uint64_t decoded = 0;
  bool has_next_token = false;
};

// The thread that computes while a decode runs, as the engine's threads
// do: it uses a fifth of a CPU, enough to show in the process's CPU time and
// thread states, and little for the tests. It can also be made to read a
// file whose read never returns (of a file system that does not answer):
// the thread is then held in the kernel, and the process cannot end; or to
// read each page of a mapping once.
class Computer {
 public:
  void begin();
  void end();
  // Reads the file on the computing thread, which stays in the read.
  void hold_on(const std::string& file);
  // Reads a byte of each page of `pages` on the computing thread; the
  // number of such passes ended once this one has.
  std::uint64_t page_through(const volatile char* pages, std::size_t size);
  std::uint64_t passes() const { return state_->passes; }

 private:
  // Shared with the thread, which is never joined: it may be held in a read
  // when the process ends.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool busy = false;
    std::optional<std::string> hold_file;
    const volatile char* pages = nullptr;
    std::size_t page_bytes = 0;
    std::uint64_t requested = 0;
    std::atomic<std::uint64_t> passes{0};
  };
  static void run(const std::shared_ptr<State>& state);
  void start_once();
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool started_ = false;
};

// The engine's one computing loop: decodes run one at a time, and the
// monitoring routes are answered between two of them, as the engine answers
// them from its loop while its HTTP threads answer /health at any time.
class MainLoop {
 public:
  // Waits until no decode runs.
  boost::asio::awaitable<void> between_decodes();
  // One decode taking `period`, after the one that runs, computing meanwhile;
  // with a model mapped, also until each of its pages has been read.
  boost::asio::awaitable<void> decode(std::chrono::microseconds period);
  // Maps the model file read by every decode; false when it cannot.
  bool map_model(const std::string& file);
  // A decode that never ends, and computes nothing: a wedged computation;
  // with a file, one whose computing thread is held reading it; `spinning`,
  // one whose computing thread goes on using CPU time, as a busy loop does.
  boost::asio::awaitable<void> stall(const std::optional<std::string>& hold_file = std::nullopt,
                                     bool spinning = false);
  std::uint64_t decodes() const { return decodes_; }

 private:
  bool busy_ = false;
  std::uint64_t decodes_ = 0;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting_;
  Computer computer_;
  const volatile char* model_ = nullptr;
  std::size_t model_size_ = 0;
};

struct Engine {
  Scenario scenario;
  CommandLine command_line;
  std::string key;
  const RecordFile& record;
  std::chrono::steady_clock::time_point ready_at;
  Slot slot;
  MainLoop loop;
  // The counters of /metrics that grow as answers end, and the seconds
  // their decodes took.
  std::uint64_t prompt_tokens_total = 0;
  std::uint64_t tokens_predicted_total = 0;
  double prompt_seconds_total = 0;
  double tokens_predicted_seconds_total = 0;
  // Set by the refusal of `ill_after_refusal`: /health fails from then on.
  bool ill = false;
  // The /health requests answered 503 for `loading_answers`.
  std::uint64_t loading_answered = 0;
  // When the loop last answered a monitoring request: every task waiting for
  // a result wakes then, and waits its second again.
  std::chrono::steady_clock::time_point results_at{};

  bool ready() const { return !scenario.never_ready && std::chrono::steady_clock::now() >= ready_at; }
};

// Records and answers one request; true when the connection stays open.
boost::asio::awaitable<bool> answer(Engine& engine, boost::beast::tcp_stream& stream, const Request& request);

// The port thief's answer: recorded, then 200 whatever it was.
boost::asio::awaitable<bool> answer_everything(const RecordFile& record, boost::beast::tcp_stream& stream,
                                               const Request& request);

}  // namespace tavrin::standin
