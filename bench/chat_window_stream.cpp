// 5,000 stand-in deltas through the built server into the real chat window
// (WebKitGTK under Xvfb, openbox, a private session bus).
//
// What is measured:
// - the painted text: the answer is selected in the page and copied (ctrl+a,
//   ctrl+c), and the clipboard read back must hold the deltas joined, in order;
// - chunk-to-paint latency: from the engine's write of a delta (its record,
//   on the system's monotonic clock) to the first frame drawn into the
//   transcript after the window saved a text holding that delta. A frame is
//   an X Damage report on the transcript's rectangle (the spinner's small
//   rectangles left out); a save is seen by polling the history database
//   every millisecond, and the window pushes each save to the page at once;
// - the stream's time: from the Return that sends to the frame after the final
//   save, against one read of the server's own stream of the same answer.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "ai-chat/application/application_ops.hpp"
#include "ai-chat/application/backend.hpp"
#include "ai-core/json/json.hpp"
#include "bench/standin_server.hpp"
#include "test-support/standin_scenario.hpp"

// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include "test-support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int delta_count = 5000;
constexpr int chunk_interval_ms = 3;
const std::string streamed_responses = R"({"model":"m1","store":false,"input":"Go","stream":true,"max_output_tokens":6000})";

// Delta i of the answer, seven bytes each, so that the engine's even cut gives one delta a
// word; with `paragraph` words a paragraph, every such word ends one.
std::string word(int i, int paragraph) {
  char text[16];
  if (paragraph > 0 && (i + 1) % paragraph == 0) {
    std::snprintf(text, sizeof text, "w%04d\n\n", i);
  } else {
    std::snprintf(text, sizeof text, "w%05d ", i);
  }
  return text;
}
constexpr std::int64_t word_bytes = 7;

std::string scenario_text(int paragraph) {
  std::string answer;
  for (int i = 0; i < delta_count; ++i) answer += word(i, paragraph);
  std::string quoted;
  for (char c : answer) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  return R"({"answer": ")" + quoted + R"(", "chunks": )" + std::to_string(delta_count) +
         R"(, "chunk_interval_ms": )" + std::to_string(chunk_interval_ms) + R"(, "record_deltas": true})";
}

// Runs of white space as one space, none at the ends: what a page shows of a text.
std::string collapsed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (!space) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::unique_ptr<platform::JobChild> start(const fs::path& program, std::vector<std::string> arguments,
                                          std::vector<std::string> environment, bool capture = false) {
  auto child = platform::launch_process({program, std::move(arguments), std::nullopt, std::move(environment), false, capture, false});
  if (!child) return nullptr;
  return std::make_unique<platform::JobChild>(std::move(*child));
}

// Standard output of a short tool.
std::string run(const std::string& tool, std::vector<std::string> arguments, const std::vector<std::string>& environment) {
  auto child = start("/usr/bin/" + tool, std::move(arguments), environment, true);
  if (!child) return {};
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  (void)child->wait_for(30s);
  return text;
}

std::string read_line(const platform::UniqueFd& fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  char c = 0;
  while (Clock::now() < deadline) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    if (::read(fd.get(), &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

// The connection the settings dialog would save: the server, no key.
bool save_connection(const fs::path& data, const std::string& url) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  bool saved = false;
  {
    auto backend = boost::asio::co_spawn(io, chat::create_backend(io.get_executor(), data, [](const json::Value&) {}),
                                         boost::asio::use_future)
                       .get();
    auto op = [&](const std::string& text) {
      return boost::asio::co_spawn(io, chat::run_application_op(*backend, *json::parse_value(text)), boost::asio::use_future).get();
    };
    if (backend) {
      auto tested = op(R"({"op":"test_connection","url":")" + url + "\"}");
      if (tested) {
        saved = op(R"({"op":"save_connection","remember":false,"ticket":")" + std::string(tested->at("ticket").as_string()) + "\"}")
                    .has_value();
        // Room for the whole answer: the engine cuts an answer at its limit.
        saved = saved && op(R"({"op":"preferences","preferences":{"locale":"auto","theme":"system","output_budget":6000}})")
                             .has_value();
      }
    }
  }
  work.reset();
  runner.join();
  return saved;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Every time the X server reports drawing into `area` (root coordinates).
class FrameWatch {
 public:
  FrameWatch(const std::string& display, Rect area) : area_(area) {
    x_ = XOpenDisplay(display.c_str());
    int error_base = 0;
    if (!x_ || !XDamageQueryExtension(x_, &event_base_, &error_base)) return;
    damage_ = XDamageCreate(x_, DefaultRootWindow(x_), XDamageReportRawRectangles);
    XFlush(x_);
    thread_ = std::thread([this] { watch(); });
  }
  ~FrameWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return thread_.joinable(); }
  std::vector<std::int64_t> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  void watch() {
    while (!stop_) {
      pollfd ready{ConnectionNumber(x_), POLLIN, 0};
      if (XPending(x_) == 0 && ::poll(&ready, 1, 20) != 1) continue;
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type != event_base_ + XDamageNotify) continue;
        const auto& area = reinterpret_cast<XDamageNotifyEvent&>(event).area;
        // The spinner beside "responding" turns in a small square of its own.
        const bool spinner = area.width <= 24 && area.height <= 24;
        const bool inside = area.x < area_.x + area_.width && area.x + area.width > area_.x && area.y < area_.y + area_.height &&
                            area.y + area.height > area_.y;
        if (inside && !spinner) {
          std::lock_guard lock(mutex_);
          frames_.push_back(now_ns());
        }
      }
    }
  }

  Rect area_;
  Display* x_ = nullptr;
  int event_base_ = 0;
  Damage damage_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::int64_t> frames_;
};

struct Save {
  std::int64_t at_ns = 0;
  std::int64_t length = 0;
  std::string status;
};

// Each change of the answer's stored length or status, seen within a millisecond.
class SaveWatch {
 public:
  explicit SaveWatch(const fs::path& database) : thread_([this, database] { watch(database); }) {}
  ~SaveWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Save> saves() {
    std::lock_guard lock(mutex_);
    return saves_;
  }

 private:
  void watch(const fs::path& database) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 50);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT length(text), status FROM messages WHERE role='assistant' ORDER BY rowid DESC LIMIT 1", -1,
                       &statement, nullptr);
    Save last{0, -1, ""};
    while (!stop_) {
      if (statement && sqlite3_step(statement) == SQLITE_ROW) {
        const auto length = sqlite3_column_int64(statement, 0);
        const auto* status = sqlite3_column_text(statement, 1);
        Save seen{now_ns(), length, status ? reinterpret_cast<const char*>(status) : ""};
        if (seen.length != last.length || seen.status != last.status) {
          std::lock_guard lock(mutex_);
          saves_.push_back(seen);
          last = seen;
        }
      }
      if (statement) sqlite3_reset(statement);
      std::this_thread::sleep_for(1ms);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Save> saves_;
  std::thread thread_;
};

// The CLIPBOARD's text as UTF-8, or nothing.
std::string clipboard_text(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return {};
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(x, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  const Atom target = XInternAtom(x, "TAVRIN_BENCH_CLIP", False);
  XConvertSelection(x, clipboard, utf8, target, window, CurrentTime);
  XFlush(x);
  std::string text;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    XEvent event;
    if (!XCheckTypedWindowEvent(x, window, SelectionNotify, &event)) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (event.xselection.property == None) break;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(x, window, target, 0, LONG_MAX / 4, False, AnyPropertyType, &type, &format, &items, &after, &data);
    if (data && type == utf8) text.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    break;
  }
  XDestroyWindow(x, window);
  XCloseDisplay(x);
  return text;
}

// The engine's write instant of each delta, in order.
std::vector<std::int64_t> delta_writes(const fs::path& record) {
  std::vector<std::int64_t> writes;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"delta\"") == std::string::npos) continue;
    auto value = json::parse_value(line);
    if (value && value->at("record") == json::Value("delta")) writes.push_back(value->at("steady_ns").to_number<std::int64_t>());
  }
  return writes;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void ChatWindowStream(benchmark::State& bench) {
  for (auto tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/dbus-daemon"}) {
    if (!fs::exists(tool)) return bench.SkipWithError((std::string(tool) + " is not installed").c_str());
  }
  const fs::path folder = bench_folder("chat-window");
  // Removed last, also when the run ends early: the processes below stop first.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removal(&folder, [](const fs::path* f) { fs::remove_all(*f); });
  const int paragraph = static_cast<int>(bench.range(0));
  const std::string scenario = scenario_text(paragraph);
  Process server = start_server(folder / "server", scenario);
  const fs::path record = folder / "server" / "engines" / "standin" / "runtime" / standin::record_file_name;
  // The first stream starts the engine; the second is the reference.
  read_stream(server.port, "/v1/responses", streamed_responses, "", "event: response.completed");
  const double direct = read_stream(server.port, "/v1/responses", streamed_responses, "", "event: response.completed");

  fs::create_directories(folder / "runtime");
  fs::permissions(folder / "runtime", fs::perms::owner_all);
  // No spinner: WebKit follows GTK's animation setting as reduced motion.
  write_file(folder / ".config" / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-enable-animations=false\n");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + folder.string(), "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                                  "NO_AT_BRIDGE=1"};
  auto xvfb = start("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, env, true);
  const std::string number = xvfb ? read_line(xvfb->stdout_pipe(), 30s) : "";
  if (number.empty()) return bench.SkipWithError("Xvfb did not start");
  const std::string display = ":" + number;
  env.push_back("DISPLAY=" + display);
  auto openbox = start("/usr/bin/openbox", {}, env);
  auto bus = start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + (folder / "bus").string()}, env);
  for (int i = 0; i < 200 && !fs::exists(folder / "bus"); ++i) std::this_thread::sleep_for(50ms);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "bus").string());

  const fs::path data = folder / "chat";
  if (!save_connection(data, "http://127.0.0.1:" + std::to_string(server.port))) return bench.SkipWithError("no connection saved");
  auto chat = start(TAVRIN_CHAT_BINARY, {"--data-dir", data.string()}, env);
  std::string window;
  for (int i = 0; i < 600 && window.empty(); ++i) {
    const auto found = run("xdotool", {"search", "--name", "^Tavrin AI Chat$"}, env);
    window = found.substr(0, found.find('\n'));
    if (window.empty()) std::this_thread::sleep_for(50ms);
  }
  if (window.empty()) return bench.SkipWithError("no window");
  int wx = 0, wy = 0;
  const auto geometry = run("xdotool", {"getwindowgeometry", window}, env);
  if (const auto at = geometry.find("Position: "); at == std::string::npos || std::sscanf(geometry.c_str() + at, "Position: %d,%d", &wx, &wy) != 2) {
    return bench.SkipWithError("no window position");
  }
  // The first start makes a chat; its composer is ready once the page has it.
  std::this_thread::sleep_for(5s);

  // The transcript: right of the sidebar, above the composer.
  std::optional<FrameWatch> frames;
  frames.emplace(display, Rect{wx + 300, wy + 60, 860, 560});
  if (!frames->ok()) return bench.SkipWithError("no X Damage extension");
  SaveWatch saves(data / "history.sqlite3");
  run("xdotool", {"windowactivate", "--sync", window}, env);
  run("xdotool", {"mousemove", "--window", window, "700", "705", "click", "1"}, env);
  std::this_thread::sleep_for(500ms);
  run("xdotool", {"type", "--delay", "50", "Go"}, env);
  const std::int64_t sent = now_ns();
  run("xdotool", {"key", "Return"}, env);

  const auto finished = [&] {
    const auto all = saves.saves();
    return !all.empty() && all.back().status == "completed";
  };
  for (auto _ : bench) {
    const auto deadline = Clock::now() + 300s;
    while (!finished() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);
  const auto all_saves = saves.saves();
  const auto all_frames = frames->frames();
  frames.reset();
  if (!finished()) return bench.SkipWithError("the answer did not complete");

  // The painted text: select the transcript, copy it, read the clipboard; again should the keys
  // be lost on the loaded machine.
  std::string painted;
  for (int attempt = 0; attempt < 4 && painted.empty(); ++attempt) {
    run("xdotool", {"windowactivate", "--sync", window}, env);
    run("xdotool", {"mousemove", "--window", window, "700", "300", "click", "1"}, env);
    std::this_thread::sleep_for(500ms);
    run("xdotool", {"key", "--clearmodifiers", "ctrl+a"}, env);
    run("xdotool", {"key", "--clearmodifiers", "ctrl+c"}, env);
    std::this_thread::sleep_for(1s);
    painted = clipboard_text(display);
  }
  std::string joined;
  for (int i = 0; i < delta_count; ++i) joined += word(i, paragraph);
  const bool text_ok = collapsed(painted).find(collapsed(joined)) != std::string::npos;

  // The deltas of the second stream read through the server, then those of the window's.
  const auto writes = delta_writes(record);
  if (writes.size() < 3 * static_cast<std::size_t>(delta_count)) return bench.SkipWithError("deltas missing from the record");
  const std::vector<std::int64_t> window_writes(writes.end() - delta_count, writes.end());
  std::vector<double> latencies, to_save, to_paint;
  std::size_t save = 0, frame = 0;
  for (int i = 0; i < delta_count; ++i) {
    const auto end = word_bytes * (i + 1) - (i + 1 == delta_count ? 2 : 0);
    while (save < all_saves.size() && all_saves[save].length < end) ++save;
    if (save == all_saves.size()) return bench.SkipWithError("a delta was never saved");
    while (frame < all_frames.size() && all_frames[frame] < all_saves[save].at_ns) ++frame;
    if (frame == all_frames.size()) return bench.SkipWithError("a saved delta was never painted");
    latencies.push_back(static_cast<double>(all_frames[frame] - window_writes[i]) / 1e6);
    to_save.push_back(static_cast<double>(all_saves[save].at_ns - window_writes[i]) / 1e6);
    to_paint.push_back(static_cast<double>(all_frames[frame] - all_saves[save].at_ns) / 1e6);
  }
  // The gaps between the saves of a streaming answer, which the throttle keeps at 80 ms or more
  // (the final save follows at once); as seen by the poll, so its own delays move them.
  std::vector<double> gaps;
  for (std::size_t i = 1; i < all_saves.size(); ++i) {
    if (all_saves[i - 1].status == "responding" && all_saves[i].status == "responding") gaps.push_back(static_cast<double>(all_saves[i].at_ns - all_saves[i - 1].at_ns) / 1e6);
  }
  while (frame < all_frames.size() && all_frames[frame] < all_saves.back().at_ns) ++frame;
  const double through = static_cast<double>((frame < all_frames.size() ? all_frames[frame] : all_saves.back().at_ns) - sent) / 1e9;

  bench.counters["painted_text_ok"] = text_ok ? 1 : 0;
  bench.counters["latency_p50_ms"] = percentile(latencies, 0.50);
  bench.counters["latency_p99_ms"] = percentile(latencies, 0.99);
  bench.counters["latency_max_ms"] = percentile(latencies, 1.0);
  bench.counters["write_to_save_p50_ms"] = percentile(to_save, 0.50);
  bench.counters["write_to_save_p99_ms"] = percentile(to_save, 0.99);
  bench.counters["save_to_frame_p50_ms"] = percentile(to_paint, 0.50);
  bench.counters["save_to_frame_p99_ms"] = percentile(to_paint, 0.99);
  bench.counters["save_gap_p50_ms"] = gaps.empty() ? 0 : percentile(gaps, 0.50);
  bench.counters["save_gap_min_ms"] = gaps.empty() ? 0 : percentile(gaps, 0.0);
  bench.counters["saves"] = static_cast<double>(all_saves.size());
  bench.counters["direct_s"] = direct;
  bench.counters["window_s"] = through;
  bench.counters["time_ratio"] = through / direct;
  if (!text_ok) bench.SkipWithError(("the painted text is not the deltas joined; clipboard held " + std::to_string(painted.size()) + " bytes").c_str());

  chat.reset();
  bus.reset();
  openbox.reset();
  // Ended gently, Xvfb removes its lock and socket.
  if (xvfb) {
    ::kill(xvfb->pid(), SIGTERM);
    (void)xvfb->wait_for(10s);
  }
  server.child = platform::JobChild{};
}
// One window stream takes about twenty seconds of wall time: one round.
// Argument: words a paragraph (0: the whole answer is one).
BENCHMARK(ChatWindowStream)->Arg(0)->Arg(50)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
