// The real program under Xvfb with openbox and a private session bus.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "ai-chat/application/application_ops.hpp"
#include "ai-chat/application/tests/backend_harness.hpp"
#include "ai-platform/coordination_locks.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/test_paths.hpp"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path chat_program = ::tavrin::test_paths::build_root() / "ai-chat" / "tavrin-ai-chat";

struct Ran {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

std::string drain(const platform::UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

platform::ExitStatus wait_exit(platform::JobChild& child) {
  boost::asio::io_context io;
  auto waited = boost::asio::co_spawn(io, platform::async_wait_exit(child), boost::asio::use_future);
  io.run();
  return waited.get().value();
}

// The library on a data directory while no window holds it, for what the settings dialog would
// store before a start and for reading what the window left.
class Library {
 public:
  explicit Library(const fs::path& data) : work_(boost::asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    backend_ = boost::asio::co_spawn(io_, chat::create_backend(io_.get_executor(), data, [](const json::Value&) {}),
                                     boost::asio::use_future)
                   .get()
                   .value();
  }
  ~Library() {
    backend_.reset();
    work_.reset();
    runner_.join();
  }
  chat::ChatResult<json::Value> op(const std::string& request) {
    auto parsed = json::parse_value(request);
    EXPECT_TRUE(parsed) << request;
    return boost::asio::co_spawn(io_, chat::run_application_op(backend_, std::move(*parsed)), boost::asio::use_future).get();
  }
  json::Value must(const std::string& request) {
    auto done = op(request);
    EXPECT_TRUE(done) << request << ": " << done.error().code;
    return done ? *done : json::Value(nullptr);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  chat::BackendHandle backend_;
};

void save_preferences(const fs::path& data, const std::string& theme, const std::string& locale = "en") {
  Library(data).must(R"({"op":"save_settings","ticket":null,"preferences":{"locale":")" + locale + R"(","theme":")" +
                     theme + R"(","output_budget":1024,"preferred_model":""}})");
}

// A server with model "m" that takes text files and answers with `deltas`, `pause` apart;
// `sent` counts the deltas written. With `key`, its inference routes refuse a request without it.
void serve_model(test_support::ScriptedPeer& peer, std::vector<std::string> deltas, std::chrono::milliseconds pause,
                 std::shared_ptr<std::atomic<int>> sent, std::optional<std::string> key = std::nullopt) {
  using test_support::answer;
  const auto on = [&peer, key](const std::string& path, test_support::Script script) {
    if (!key) return peer.on(path, std::move(script));
    const test_support::Script refused = answer(401, R"({"error":{"code":"ACCESS_DENIED"}})");
    peer.on(path, [key, script = std::move(script), refused](const test_support::ScriptedRequest& request, test_support::ScriptedReply& reply) {
      (request.header("Authorization") == "Bearer " + *key ? script : refused)(request, reply);
    });
  };
  on("/api/v1/capabilities",
     answer(200, R"({"inference_models":{"path":"/api/v1/inference/models"},"responses":{"streaming":"incremental_output_events"},)"
                 R"("attachments":{"text":{"state":"supported","formats":[{"category":"text","extensions":["md","txt"],"mime_type":"text/markdown"}]}}})"));
  on("/api/v1/inference/models", answer(200, R"({"data":[{"id":"m","can_submit":true,"attachments":{"images":"supported","text":"supported"}}]})"));
  on("/v1/models", answer(200, R"({"object":"list","data":[{"id":"m"}]})"));
  on("/v1/responses/input_tokens", answer(200, R"({"object":"response.input_tokens","input_tokens":12})"));
  const std::string stream = chat::testing::responses_stream(deltas);
  on("/v1/responses", [stream, pause, sent](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    std::size_t start = 0;
    while (start < stream.size()) {
      const auto end = stream.find("\n\n", start) + 2;
      if (!reply.send(std::string_view(stream).substr(start, end - start))) return;
      ++*sent;
      reply.pause(pause);
      start = end;
    }
  });
}

// The server's administration as the Local AI panel reads it: model "m" installed with engine "e",
// an administrator password set, and its profile read a moment late, as over a network.
void serve_administration(test_support::ScriptedPeer& peer) {
  using test_support::answer;
  peer.on("/health", answer(200, R"({"status":"ok","version":"1.0.4"})"));
  peer.on("/api/v1/status", answer(200, R"({"engine_busy":false,"resident":null,"catalog_service":false,"admin_password_enabled":true})"));
  peer.on("/api/v1/installed", answer(200, R"({"data":[{"id":"m","kind":"model","name":"m","version":"1","compatible_engines":["e"]},)"
                                           R"({"id":"e","kind":"engine","name":"Engine e","version":"2"}]})"));
  peer.on("/api/v1/hardware", answer(200, R"({"cpu":"Test CPU","memory_bytes":17179869184,"discovery":{"gpu":"complete"},"accelerators":[]})"));
  peer.on("/api/v1/settings", answer(200, R"({"revision":1,"idle_timeout_seconds":900,"diagnostic_logs":false})"));
  peer.on("/api/v1/models/m/backends", answer(200, R"({"backends":[{"backend":"cpu","availability":"available","devices":[]}]})"));
  const std::string profile =
      R"({"profile":{"revision":1,"engine":"e","backend":"auto","device":null,"gpu_layers":999,"context":4096,"threads":0,"batch":512}})";
  peer.on("/api/v1/models/m/profile", [profile](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    reply.pause(300ms);
    reply.head(200, {{"Content-Type", "application/json"}}, profile.size());
    reply.send(profile);
  });
}

// The connection the settings dialog would save: the server, with `key` for this session.
void save_connection(const fs::path& data, const std::string& url, const std::string& key = "") {
  Library library(data);
  auto tested = library.must(R"({"op":"test_connection","url":")" + url + R"(","key":")" + key + "\"}");
  library.must(R"({"op":"save_connection","remember":false,"ticket":")" + std::string(tested.at("ticket").as_string()) + "\"}");
}

// One value from the history database, read beside the running window.
std::string query_one(const fs::path& data, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2((data / "history.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}
long long count_rows(const fs::path& data, const std::string& sql) {
  const auto value = query_one(data, sql);
  return value.empty() ? -1 : std::stoll(value);
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

// One line from a pipe, without its end, or nothing once `limit` has passed.
std::string read_line(const platform::UniqueFd& fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    if (::read(fd.get(), &c, 1) != 1) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

bool exited_within(platform::JobChild& child, std::chrono::milliseconds limit) {
  pollfd ready{child.exit_descriptor(), POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

class ChatWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto tool : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xdotool", "/usr/bin/dbus-daemon", "/usr/bin/convert",
                      "/usr/bin/import"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    root_ = tavrin::testing::temp_folder("chat-window");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    base_env_ = {"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
                 "NO_AT_BRIDGE=1",
                 // Xvfb has no GPU: WebKit's compositing would render through software GL,
                 // a third of the suite's CPU, for pixels that come out the same.
                 "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                 // GTK and WebKit keep their caches to the end: no leak report for them.
                 "ASAN_OPTIONS=detect_leaks=0"};
    // Xvfb picks a free display itself and names it once it accepts clients.
    auto xvfb = platform::launch_process({"/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                                          std::nullopt, base_env_, false, true, false});
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::make_unique<platform::JobChild>(std::move(*xvfb));
    const std::string number = read_line(xvfb_->stdout_pipe(), 30s);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    base_env_.push_back("DISPLAY=" + display_);
    openbox_ = start("/usr/bin/openbox", {}, base_env_);
    bus_ = start_bus("bus");
    env_ = base_env_;
    env_.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "bus").string());
  }
  void TearDown() override {
    chats_.clear();
    buses_.clear();
    bus_.reset();
    openbox_.reset();
    // Ended gently, Xvfb removes its lock and socket.
    if (xvfb_) {
      ::kill(xvfb_->pid(), SIGTERM);
      (void)xvfb_->wait_for(10s);
    }
    xvfb_.reset();
    fs::remove_all(root_);
  }

  std::unique_ptr<platform::JobChild> start(const fs::path& program, std::vector<std::string> arguments,
                                            std::vector<std::string> environment, bool capture = false) {
    platform::LaunchOptions options{program, std::move(arguments), std::nullopt, std::move(environment), false, capture,
                                    capture};
    auto child = platform::launch_process(options);
    EXPECT_TRUE(child) << program << ": " << child.error().message();
    return child ? std::make_unique<platform::JobChild>(std::move(*child)) : nullptr;
  }
  std::unique_ptr<platform::JobChild> start_bus(const std::string& name) {
    auto bus = start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + (root_ / name).string()},
                     base_env_);
    for (int i = 0; i < 200 && !fs::exists(root_ / name); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(root_ / name)) << "no session bus";
    return bus;
  }
  Ran run(const fs::path& program, std::vector<std::string> arguments, std::vector<std::string> environment) {
    auto child = start(program, std::move(arguments), std::move(environment), true);
    Ran ran;
    std::thread err([&] { ran.err = drain(child->stderr_pipe()); });
    ran.out = drain(child->stdout_pipe());
    err.join();
    ran.status = wait_exit(*child);
    return ran;
  }
  Ran tool(const std::string& name, std::vector<std::string> arguments) { return run("/usr/bin/" + name, std::move(arguments), env_); }

  // Starts the program and waits for its window to show the page.
  platform::JobChild& start_chat(const fs::path& data) {
    chats_.push_back(start(chat_program, {"--data-dir", data.string()}, env_));
    wait_for_window();
    return *chats_.back();
  }
  // The test build: its close waits `rounds` × `pause_ms`, and every reply it gives the page is
  // written to command_log().
  platform::JobChild& start_test_chat(const fs::path& data, int rounds = 200, int pause_ms = 50) {
    auto env = env_;
    env.push_back("TAVRIN_TEST_COMMAND_LOG=" + command_log().string());
    env.push_back("TAVRIN_TEST_CLOSE_ROUNDS=" + std::to_string(rounds));
    env.push_back("TAVRIN_TEST_CLOSE_PAUSE_MS=" + std::to_string(pause_ms));
    chats_.push_back(start(TAVRIN_TEST_CHAT, {"--data-dir", data.string()}, env));
    wait_for_window();
    return *chats_.back();
  }
  // The test build whose page the test reads through its probe: page_value() runs a script there.
  platform::JobChild& start_probed_chat(const fs::path& data) {
    const auto folder = root_ / "probe";
    fs::create_directories(folder);
    for (auto name : {"ask", "answer"}) EXPECT_EQ(::mkfifo((folder / name).c_str(), 0600), 0) << name;
    // Read and write ends both, so that neither side waits for the other to open.
    probe_ask_ = platform::UniqueFd(::open((folder / "ask").c_str(), O_RDWR));
    probe_answer_ = platform::UniqueFd(::open((folder / "answer").c_str(), O_RDWR));
    auto env = env_;
    env.push_back("TAVRIN_TEST_PAGE_PROBE=" + folder.string());
    env.push_back("TAVRIN_TEST_COMMAND_LOG=" + command_log().string());
    chats_.push_back(start(TAVRIN_TEST_CHAT, {"--data-dir", data.string()}, env));
    wait_for_window();
    return *chats_.back();
  }
  // The probed test build over a saved connection to `peer`, once the window has made its first chat.
  void start_connected(const test_support::ScriptedPeer& peer, const fs::path& data) {
    save_connection(data, peer.url());
    start_probed_chat(data);
    EXPECT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 60s)) << "no first chat";
  }
  // The value of a script that gives a JSON text, or null when it failed or gave none in time.
  json::Value page_value(std::string script) {
    std::replace(script.begin(), script.end(), '\n', ' ');
    script.push_back('\n');
    if (::write(probe_ask_.get(), script.data(), script.size()) != static_cast<ssize_t>(script.size())) return nullptr;
    auto answer = json::parse_value(read_line(probe_answer_, 20s));
    if (!answer || !answer->is_string()) return nullptr;
    auto value = json::parse_value(answer->as_string());
    return value ? *value : json::Value(nullptr);
  }
  // Where the keys are: the control's tag and name (its label, else its text), and the title of the
  // dialog it is in; null on the page's body.
  json::Value keys() {
    return page_value(R"(JSON.stringify((() => {
      const node = document.activeElement;
      if (!node || node === document.body) return null;
      const label = node.labels && node.labels[0] ? (node.labels[0].querySelector('span') || node.labels[0]).textContent : '';
      const dialog = node.closest('dialog');
      return { tag: node.tagName, name: (node.getAttribute('aria-label') || label || node.textContent || '').trim(),
               dialog: dialog ? dialog.querySelector(':scope > .modal-box > .modal-head > h2').textContent : null };
    })()))");
  }
  std::string keys_name() {
    const auto held = keys();
    return held.is_object() ? std::string(held.at("name").as_string()) : std::string();
  }
  // The titles of the open dialogs, the lowest first.
  json::Value dialogs() {
    return page_value(R"(JSON.stringify([...document.querySelectorAll('dialog[open]')].map(
      (d) => d.querySelector(':scope > .modal-box > .modal-head > h2').textContent)))");
  }
  json::Value titles(std::vector<std::string> names) {
    json::Array list;
    for (auto& name : names) list.emplace_back(std::move(name));
    return list;
  }
  // The field with the keys holds `text`, once the window has taken what was typed.
  bool field_holds(const std::string& text) {
    return eventually([&] { return page_value("JSON.stringify(document.activeElement.value)") == json::Value(text); }, 20s);
  }
  bool keys_reach(const std::string& name, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return keys_name() == name; }, limit);
  }
  bool dialogs_are(std::vector<std::string> names) {
    const auto wanted = titles(std::move(names));
    return eventually([&] { return dialogs() == wanted; }, 20s);
  }
  void keys_typed(const std::vector<std::string>& names) {
    std::vector<std::string> arguments{"key", "--delay", "80"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    tool("xdotool", arguments);
  }
  // Tab and Shift+Tab, a dozen times each, go round the controls of the top dialog and never leave it.
  void tab_stays_in(const std::string& title) {
    for (auto key : {"Tab", "shift+Tab"}) {
      for (int i = 1; i <= 12; ++i) {
        keys_typed({key});
        const auto held = keys();
        ASSERT_TRUE(held.is_object() && held.at("dialog") == json::Value(title))
            << title << ": " << key << " " << i << " gave the keys to " << json::write_compact(held);
      }
    }
  }
  // Presses Tab until the keys reach `name`, at most `limit` times.
  bool tab_to(const std::string& name, const std::string& key = "Tab", int limit = 40) {
    for (int i = 0; i < limit; ++i) {
      if (keys_name() == name) return true;
      keys_typed({key});
    }
    return keys_name() == name;
  }
  // The centre of the first element a selector finds, in the window's coordinates.
  std::optional<std::pair<int, int>> centre_of(const std::string& selector) {
    const auto found = page_value("JSON.stringify((() => { const node = document.querySelector(" +
                                  json::write_compact(json::Value(selector)) + "); if (!node) return null;"
                                  " const box = node.getBoundingClientRect(); return [box.x + box.width / 2, box.y + box.height / 2]; })())");
    if (!found.is_array()) return std::nullopt;
    return std::pair{static_cast<int>(found.as_array().at(0).to_number<double>()), static_cast<int>(found.as_array().at(1).to_number<double>())};
  }
  void click(std::pair<int, int> at) {
    tool("xdotool", {"windowactivate", "--sync", window_});
    tool("xdotool", {"mousemove", "--window", window_, std::to_string(at.first), std::to_string(at.second), "click", "1"});
  }
  // The window as a picture, when the run keeps screenshots.
  void screenshot(const std::string& name) {
    const char* folder = std::getenv("TAVRIN_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0') return;
    tool("import", {"-window", window_, (fs::path(folder) / (name + ".png")).string()});
  }
  fs::path command_log() const { return root_ / "commands.jsonl"; }
  // What the window answered to one op, in order: {"request", and "reply" or "error"}.
  std::vector<json::Object> replies_to(std::string_view op) {
    std::vector<json::Object> found;
    std::ifstream in(command_log());
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse_value(line);
      if (!entry || !entry->is_object()) continue;
      const auto* name = entry->as_object().at("request").as_object().if_contains("op");
      if (name && name->is_string() && name->as_string() == op) found.push_back(entry->as_object());
    }
    return found;
  }
  std::pair<int, int> window_position() {
    auto geometry = tool("xdotool", {"getwindowgeometry", window_}).out;
    int x = 0, y = 0;
    const auto at = geometry.find("Position: ");
    EXPECT_TRUE(at != std::string::npos && std::sscanf(geometry.c_str() + at, "Position: %d,%d", &x, &y) == 2) << geometry;
    return {x, y};
  }
  std::string wait_for_window() {
    for (int i = 0; i < 300; ++i) {
      auto found = tool("xdotool", {"search", "--name", "^Tavrin AI Chat$"});
      if (found.status.success() && !found.out.empty()) {
        window_ = found.out.substr(0, found.out.find('\n'));
        return window_;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no window";
    return {};
  }
  // The window manager's close, as the title bar's button gives it; the key is
  // given again should a loaded machine lose it before the window had the focus.
  bool close_window_and_wait(platform::JobChild& chat) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      tool("xdotool", {"windowactivate", "--sync", window_});
      std::this_thread::sleep_for(300ms);
      tool("xdotool", {"key", "--clearmodifiers", "alt+F4"});
      if (exited_within(chat, 15s)) return true;
    }
    return false;
  }
  // A click in the composer (near the window's bottom) gives it the keys; Enter sends.
  bool send_from_composer(test_support::ScriptedPeer& peer, const std::string& text) {
    const auto before = peer.requests_for("/v1/responses").size();
    for (int attempt = 0; attempt < 5 && peer.requests_for("/v1/responses").size() == before; ++attempt) {
      tool("xdotool", {"windowactivate", "--sync", window_});
      tool("xdotool", {"mousemove", "--window", window_, "700", "705", "click", "1"});
      std::this_thread::sleep_for(500ms);
      tool("xdotool", {"type", "--delay", "50", text});
      tool("xdotool", {"key", "Return"});
      eventually([&] { return peer.requests_for("/v1/responses").size() > before; }, 10s);
    }
    return peer.requests_for("/v1/responses").size() > before;
  }
  // Screen position of the first pixel of `colour` ("#RRGGBB") inside a rectangle, or nothing.
  std::optional<std::pair<int, int>> find_colour(const std::string& colour, int x, int y, int width, int height) {
    const auto shot = (root_ / "shot.png").string();
    tool("import", {"-window", "root", shot});
    const auto crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    const auto pixels = tool("convert", {shot, "-crop", crop, "+repage", "txt:-"}).out;
    const auto at = pixels.find(colour);
    if (at == std::string::npos) return std::nullopt;
    const auto line = pixels.rfind('\n', at) + 1;
    int px = 0, py = 0;
    if (std::sscanf(pixels.c_str() + line, "%d,%d:", &px, &py) != 2) return std::nullopt;
    return std::pair{x + px, y + py};
  }
  // A point on each line of text in `colour` inside a rectangle, top to bottom: right of the
  // line's first pixel, halfway down the rows holding the colour.
  std::vector<std::pair<int, int>> colour_lines(const std::string& colour, int x, int y, int width, int height) {
    const auto shot = (root_ / "shot.png").string();
    tool("import", {"-window", "root", shot});
    const auto crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
    const auto pixels = tool("convert", {shot, "-crop", crop, "+repage", "txt:-"}).out;
    struct Run {
      int x, top, bottom;
    };
    std::vector<Run> runs;
    for (auto at = pixels.find(colour); at != std::string::npos; at = pixels.find(colour, at + 1)) {
      const auto line = pixels.rfind('\n', at);
      int px = 0, py = 0;
      if (std::sscanf(pixels.c_str() + (line == std::string::npos ? 0 : line + 1), "%d,%d:", &px, &py) != 2) continue;
      if (runs.empty() || py > runs.back().bottom + 10) runs.push_back({px, py, py});
      runs.back().bottom = py;
    }
    std::vector<std::pair<int, int>> points;
    for (const auto& run : runs) points.emplace_back(x + run.x + 2, y + (run.top + run.bottom) / 2);
    return points;
  }
  // The keyring's prompt: the visible window of the prompter's class (the others are GTK's own,
  // unmapped), or nothing when none shows.
  std::string wait_for_prompter() {
    std::string prompter;
    eventually([&] {
      const auto found = tool("xdotool", {"search", "--onlyvisible", "--class", "^gcr-prompter$"}).out;
      prompter = found.substr(0, found.find('\n'));
      return !prompter.empty();
    }, 30s);
    return prompter;
  }
  // A connection to `url` saved with its key remembered in the login keyring, which a keeper made
  // and unlocked by its password, then ended: the keeper returned, which serves on, finds it locked.
  std::unique_ptr<platform::JobChild> key_in_locked_keyring(const fs::path& data, const std::string& url, const std::string& key) {
    save_connection(data, url, key);
    const std::string id = query_one(data, "SELECT id FROM connections");
    // The connection as one whose key was remembered.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((data / "history.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE connections SET has_key=1,remembered=1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const auto password = root_ / "keyring-password";
    std::ofstream(password) << "keyring-password";
    auto unlocked = start("/bin/sh", {"-c", "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets < " +
                                                password.string()},
                          env_);
    if (!unlocked || !secrets_served()) return nullptr;
    auto stored = run("/bin/sh", {"-c", "printf %s " + key + " | secret-tool store --label=key xdg:schema "
                                  "org.tavrin.AIChat.ConnectionKey application tavrin-ai-chat connection " + id},
                      env_);
    EXPECT_TRUE(stored.status.success()) << stored.err;
    ::kill(unlocked->pid(), SIGTERM);
    auto ended = unlocked->wait_for(10s);
    if (!ended || !ended->has_value()) return nullptr;
    auto keyring = start("/usr/bin/gnome-keyring-daemon", {"--foreground", "--components=secrets"}, env_);
    return keyring && secrets_served() ? std::move(keyring) : nullptr;
  }
  // The keyring's password typed into its prompt, which has its one field; given again should the
  // keys be lost, until `done`.
  void unlock_through(const std::string& prompter, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 4 && !done(); ++attempt) {
      tool("xdotool", {"windowactivate", "--sync", prompter});
      tool("xdotool", {"key", "ctrl+a"});
      tool("xdotool", {"type", "--delay", "50", "keyring-password"});
      tool("xdotool", {"key", "Return"});
      eventually(done, 20s);
    }
  }
  // A keyring answers on the session bus.
  bool secrets_served() {
    return eventually([&] {
      return tool("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                 .out.find("true") != std::string::npos;
    }, 20s);
  }
  std::size_t window_count() {
    auto found = tool("xdotool", {"search", "--name", "^Tavrin AI Chat$"});
    return static_cast<std::size_t>(std::count(found.out.begin(), found.out.end(), '\n'));
  }
  // "srgb(r,g,b)" of a screen pixel, after the page has painted.
  std::string pixel(int x, int y) {
    const auto ran = tool("import", {"-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-format",
                                     "%[pixel:p{0,0}]", "info:-"});
    EXPECT_TRUE(ran.status.success()) << ran.err;
    return ran.out;
  }
  // How many dialogs the window shows, from the sidebar's shade at one point: each open dialog lays
  // its backdrop, 40 % black, over it, and its colour in either theme is known. -1 when unread.
  int dialogs_shown(std::pair<int, int> window, bool dark) {
    const auto shade = pixel(window.first + 120, window.second + 400);
    int red = 0, green = 0, blue = 0;
    if (std::sscanf(shade.c_str(), "srgb(%d,%d,%d", &red, &green, &blue) != 3 || red + green + blue == 0) return -1;
    const double bare = dark ? 0x15 + 0x16 + 0x19 : 0xf5 + 0xf6 + 0xf8;
    return static_cast<int>(std::lround(std::log((red + green + blue) / bare) / std::log(0.6)));
  }
  bool shows_dialogs(std::pair<int, int> window, bool dark, int count) {
    return eventually([&] { return dialogs_shown(window, dark) == count; }, 20s);
  }
  // The focus ring of the control with the keys, as the page computes it: [style, colour, width].
  json::Value ring() {
    return page_value(R"(JSON.stringify((() => { const style = getComputedStyle(document.activeElement);
      return [style.outlineStyle, style.outlineColor, style.outlineWidth]; })()))");
  }
  // The ring painted: a pixel of the light theme's accent in the band around the control with the keys.
  bool ring_painted() {
    const auto box = page_value(R"(JSON.stringify((() => { const box = document.activeElement.getBoundingClientRect();
      return [box.x, box.y, box.width, box.height]; })()))");
    if (!box.is_array()) return false;
    const auto at = [&](std::size_t i) { return static_cast<int>(box.as_array().at(i).to_number<double>()); };
    const auto [x, y] = window_position();
    return find_colour("#2168C8", x + at(0) - 6, y + at(1) - 6, at(2) + 12, at(3) + 12).has_value();
  }
  bool keys_ringed(const std::string& name) {
    return keys_reach(name) && eventually([&] { return ring() == titles({"solid", "rgb(33, 104, 200)", "2px"}) && ring_painted(); }, 10s);
  }

  fs::path root_;
  std::string display_;
  std::string window_;
  std::vector<std::string> base_env_;
  std::vector<std::string> env_;
  std::unique_ptr<platform::JobChild> xvfb_, openbox_, bus_;
  platform::UniqueFd probe_ask_, probe_answer_;
  std::vector<std::unique_ptr<platform::JobChild>> buses_;
  std::vector<std::unique_ptr<platform::JobChild>> chats_;
};

TEST(ChatProgram, VersionNeedsNoDisplayAndCreatesNothing) {
  const auto data = tavrin::testing::temp_folder("chat-version") / "data";
  for (auto arguments : {std::vector<std::string>{"--version"}, std::vector<std::string>{"--data-dir", data.string(), "--version"}}) {
    auto child = platform::launch_process({chat_program, arguments, std::nullopt, {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, false, true, false});
    ASSERT_TRUE(child);
    EXPECT_EQ(drain(child->stdout_pipe()), "1.0.4\n");
    EXPECT_TRUE(wait_exit(*child).success());
  }
  EXPECT_FALSE(fs::exists(data));
  auto child = platform::launch_process({chat_program, {"--data-dir", data.string()}, std::nullopt, {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, false, false, true});
  ASSERT_TRUE(child);
  EXPECT_TRUE(drain(child->stderr_pipe()).starts_with("AI_CHAT_STARTUP_FAILED"));
  EXPECT_EQ(wait_exit(*child).code, 101);
  fs::remove_all(data);
}

// Three suites over one fixture: ctest runs each as a test of its own, so the
// window tests, a few minutes in all, run side by side.
using ChatWindowLinksAndFiles = ChatWindowTest;
using ChatWindowUpdatesAndKeys = ChatWindowTest;
using ChatWindowKeys = ChatWindowTest;
using ChatWindowFocusAndKeyring = ChatWindowTest;

TEST_F(ChatWindowTest, OneWindowOfTheGivenSizeOverItsDataDirectory) {
  const auto data = root_ / "data";
  start_chat(data);
  auto geometry = tool("xdotool", {"getwindowgeometry", window_});
  EXPECT_NE(geometry.out.find("Geometry: 1180x820"), std::string::npos) << geometry.out;
  for (auto name : {"instance.lock", "history.sqlite3", "attachments", "webview"}) {
    EXPECT_TRUE(fs::exists(data / name)) << name;
  }

  // A second start on the same bus shows the first window and ends.
  tool("xdotool", {"windowminimize", "--sync", window_});
  const auto other = root_ / "ignored";
  auto second = run(chat_program, {"--data-dir", other.string()}, env_);
  EXPECT_TRUE(second.status.success()) << second.err;
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(window_count(), 1u);
  std::string active;
  for (int i = 0; i < 100 && active != window_; ++i) {
    active = tool("xdotool", {"getactivewindow"}).out;
    if (!active.empty()) active.pop_back();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(active, window_);

  // Another session bus passes the single-instance rule; the data directory's lock refuses it.
  buses_.push_back(start_bus("bus2"));
  auto env = base_env_;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "bus2").string());
  auto third = run(chat_program, {"--data-dir", data.string()}, env);
  EXPECT_EQ(third.status.code, 101);
  EXPECT_TRUE(third.err.starts_with("AI_CHAT_STARTUP_FAILED")) << third.err;
  EXPECT_NE(third.err.find("CHAT_ALREADY_RUNNING"), std::string::npos) << third.err;
}

// In French, the sidebar keeps its labels whole; narrowed to a phone's width, the window stops at
// 360 px, its sidebar shuts, and the welcome's Connect is in view and opens the connection in the window.
TEST_F(ChatWindowTest, TheWindowNarrowsToAPhonesWidthWithEveryControlInReach) {
  const auto data = root_ / "data";
  save_preferences(data, "light", "fr");
  start_probed_chat(data);
  ASSERT_TRUE(eventually([&] { return !replies_to("snapshot").empty(); }, 60s)) << "the page did not start";
  // The new chat's label and its key, each on one line beside the other.
  const auto lines = [&](const std::string& selector) {
    return page_value("JSON.stringify(new Set([...document.querySelector(" + json::write_compact(json::Value(selector)) +
                      ").getClientRects()].map((r) => Math.round(r.top))).size)");
  };
  ASSERT_TRUE(eventually([&] { return page_value("JSON.stringify(document.querySelector('.side-text').textContent)") ==
                                      json::Value("Nouvelle discussion"); }, 20s));
  EXPECT_EQ(lines(".sidebar .side-button kbd"), json::Value(1));
  EXPECT_EQ(page_value("JSON.stringify((() => { const n = document.querySelector('.side-text'); return n.scrollWidth <= n.clientWidth; })())"),
            json::Value(true));
  screenshot("french-sidebar");

  tool("xdotool", {"windowsize", "--sync", window_, "300", "700"});
  EXPECT_TRUE(eventually([&] { return tool("xdotool", {"getwindowgeometry", window_}).out.find("Geometry: 360x") != std::string::npos; }, 20s))
      << tool("xdotool", {"getwindowgeometry", window_}).out;
  ASSERT_TRUE(eventually([&] { return page_value("JSON.stringify(!!document.querySelector('.app.collapsed'))") == json::Value(true); }, 20s));
  // The welcome's button is the element at its own centre: nothing covers it, and it is in the window.
  const auto connect = centre_of(".welcome button.primary");
  ASSERT_TRUE(connect);
  EXPECT_LT(connect->first, 360);
  EXPECT_EQ(page_value("JSON.stringify((() => { const b = document.querySelector('.welcome button.primary').getBoundingClientRect();"
                       " return document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2)?.closest('button')?.textContent; })())"),
            json::Value("Connecter AI Server"));
  click(*connect);
  ASSERT_TRUE(dialogs_are({"Paramètres", "Connecter AI Server"}));
  EXPECT_EQ(page_value("JSON.stringify([...document.querySelectorAll('dialog[open] > .modal-box')].every((b) => b.getBoundingClientRect().right <= innerWidth))"),
            json::Value(true));
  screenshot("narrow-window-connect");
}

TEST_F(ChatWindowTest, AnIdleWindowClosesWithStatusZeroAndPaintsTheLightPalette) {
  auto& chat = start_chat(root_ / "data");
  auto geometry = tool("xdotool", {"getwindowgeometry", window_}).out;
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("Position: "), "Position: %d,%d", &x, &y), 2) << geometry;
  // Sidebar and workspace, once the page has painted.
  std::string sidebar, workspace;
  for (int i = 0; i < 100 && sidebar != "srgb(245,246,248)"; ++i) {
    sidebar = pixel(x + 120, y + 400);
    std::this_thread::sleep_for(100ms);
  }
  workspace = pixel(x + 700, y + 250);
  EXPECT_EQ(sidebar, "srgb(245,246,248)");
  EXPECT_EQ(workspace, "srgb(255,255,255)");

  ASSERT_TRUE(close_window_and_wait(chat));
  EXPECT_TRUE(wait_exit(chat).success());
}

TEST_F(ChatWindowTest, TheDarkThemePaintsTheDarkPalette) {
  save_preferences(root_ / "data", "dark");
  start_chat(root_ / "data");
  auto geometry = tool("xdotool", {"getwindowgeometry", window_}).out;
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("Position: "), "Position: %d,%d", &x, &y), 2) << geometry;
  std::string sidebar;
  for (int i = 0; i < 50 && sidebar != "srgb(21,22,25)"; ++i) {
    sidebar = pixel(x + 120, y + 400);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(sidebar, "srgb(21,22,25)");
  EXPECT_EQ(pixel(x + 700, y + 250), "srgb(27,28,32)");
}

// The updater's side is the platform's own lock primitives, as the updater uses them.
TEST_F(ChatWindowUpdatesAndKeys, ARefusedUpdateShowsAsRefusedUntilTheUpdaterGivesUp) {
  const auto installation = root_ / "installation";
  fs::create_directories(installation);
  fs::copy_file(chat_program, installation / "tavrin-ai-chat");
  for (auto name : {platform::chat_entry_lock_name, platform::chat_running_lock_name, platform::chat_refused_lock_name}) {
    std::ofstream(installation / name);
  }
  chats_.push_back(start(installation / "tavrin-ai-chat", {"--data-dir", (root_ / "data").string()}, env_));
  wait_for_window();
  auto state_seen = [&](platform::ChatLocks& locks) { return platform::probe_chat_state(locks).value(); };
  {
    auto claim = platform::open_chat_lock_files(installation).value();
    EXPECT_EQ(state_seen(claim), platform::ChatState::running);
    // The prompt's Escape refuses; it may take a probe or two to appear.
    auto seen = platform::ChatState::running;
    for (int i = 0; i < 100 && seen != platform::ChatState::refused; ++i) {
      tool("xdotool", {"windowactivate", "--sync", window_, "key", "Escape"});
      std::this_thread::sleep_for(200ms);
      seen = state_seen(claim);
    }
    EXPECT_EQ(seen, platform::ChatState::refused);
  }
  // Given up: the next probe releases the refusal.
  auto seen = platform::ChatState::refused;
  for (int i = 0; i < 100 && seen != platform::ChatState::running; ++i) {
    std::this_thread::sleep_for(100ms);
    auto claim = platform::open_chat_lock_files(installation);
    if (claim) seen = state_seen(*claim);
  }
  EXPECT_EQ(seen, platform::ChatState::running);
  ASSERT_TRUE(close_window_and_wait(*chats_.back()));
  EXPECT_TRUE(wait_exit(*chats_.back()).success());
  auto after = platform::open_chat_lock_files(installation).value();
  EXPECT_EQ(state_seen(after), platform::ChatState::closed);
}

TEST_F(ChatWindowLinksAndFiles, FilesDraggedFromAnotherProgramBecomeAttachmentsOfTheOpenChat) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  save_connection(data, peer.url());
  std::ofstream(root_ / "notes.txt") << "some notes";
  std::ofstream(root_ / "plan.md") << "# plan";

  chats_.push_back(start(TAVRIN_CHAT_DRAG_SOURCE, {(root_ / "notes.txt").string(), (root_ / "plan.md").string()}, env_));
  std::string source;
  ASSERT_TRUE(eventually([&] {
    auto found = tool("xdotool", {"search", "--name", "^drag source$"});
    source = found.out.substr(0, found.out.find('\n'));
    return !source.empty();
  }, 30s));
  tool("xdotool", {"windowmove", "--sync", source, "0", "0"});
  auto& chat = start_chat(data);
  tool("xdotool", {"windowmove", "--sync", window_, "380", "60"});
  // The window makes the first chat of the connection and opens it.
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 60s));

  auto pending = [&] { return count_rows(data, "SELECT count(*) FROM attachment_refs WHERE message_id IS NULL"); };
  // A drag lost on a loaded machine is made again; a drop lands only once the chat is open.
  for (int attempt = 0; attempt < 5 && pending() < 2; ++attempt) {
    auto geometry = tool("xdotool", {"getwindowgeometry", source}).out;
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("Position: "), "Position: %d,%d", &x, &y), 2) << geometry;
    tool("xdotool", {"mousemove", "--sync", std::to_string(x + 100), std::to_string(y + 100), "mousedown", "1",
                     "sleep", "0.3", "mousemove", std::to_string(x + 140), std::to_string(y + 140), "sleep", "0.3",
                     "mousemove", "900", "400", "sleep", "0.5", "mousemove", "920", "420", "sleep", "0.5", "mouseup", "1"});
    eventually([&] { return pending() >= 2; }, 10s);
  }
  EXPECT_EQ(pending(), 2);

  // The chips outlive the window: they are the chat's pending files.
  ASSERT_TRUE(close_window_and_wait(chat));
  EXPECT_TRUE(wait_exit(chat).success());
  const auto chat_id = query_one(data, "SELECT id FROM chats");
  Library library(data);
  auto detail = library.must(R"({"op":"detail","chat_id":")" + chat_id + "\"}");
  std::vector<std::string> names;
  for (const auto& file : detail.at("attachments").as_array()) names.emplace_back(file.at("name").as_string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "plan.md"}));
}

TEST_F(ChatWindowTest, ClosingWhileAnAnswerStreamsAsksThenInterruptsTheAnswerAndKeepsItsText) {
  test_support::ScriptedPeer peer;
  std::vector<std::string> deltas;
  for (int i = 0; i < 400; ++i) deltas.push_back(std::string("w").append(std::to_string(i)).append(" "));
  auto sent = std::make_shared<std::atomic<int>>(0);
  serve_model(peer, deltas, 150ms, sent);
  const auto data = root_ / "data";
  save_connection(data, peer.url());
  auto& chat = start_chat(data);
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 60s));

  ASSERT_TRUE(send_from_composer(peer, "Hello")) << "nothing was sent";
  ASSERT_TRUE(eventually([&] { return *sent >= 5; }, 30s));

  // The close asks first: the window stays.
  tool("xdotool", {"windowactivate", "--sync", window_});
  std::this_thread::sleep_for(300ms);
  tool("xdotool", {"key", "--clearmodifiers", "alt+F4"});
  EXPECT_FALSE(exited_within(chat, 3s));
  // The question opens on its safe way out, stay; quit follows it.
  bool exited = false;
  for (int attempt = 0; attempt < 3 && !exited; ++attempt) {
    if (attempt > 0) tool("xdotool", {"key", "--clearmodifiers", "alt+F4"});
    std::this_thread::sleep_for(1s);
    tool("xdotool", {"key", "Tab", "Return"});
    exited = exited_within(chat, 20s);
  }
  ASSERT_TRUE(exited);
  EXPECT_TRUE(wait_exit(chat).success());
  EXPECT_LT(sent->load(), static_cast<int>(deltas.size()));

  const auto chat_id = query_one(data, "SELECT id FROM chats");
  Library library(data);
  auto detail = library.must(R"({"op":"detail","chat_id":")" + chat_id + "\"}");
  const auto& answer = detail.at("messages").as_array().back();
  EXPECT_EQ(answer.at("role"), json::Value("assistant"));
  EXPECT_EQ(answer.at("status"), json::Value("interrupted"));
  EXPECT_EQ(answer.at("error"), json::Value("REQUEST_CANCELLED"));
  std::string joined;
  for (const auto& delta : deltas) joined += delta;
  const std::string text(answer.at("text").as_string());
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(joined.starts_with(text)) << text;
}

// Twelve messages typed a little over a second apart, each sent with Enter, while every answer
// streams for longer than that: the composer keeps taking text, and every message reaches the
// server and the history, in the order it was typed, each once the answer before it has ended.
TEST_F(ChatWindowTest, MessagesTypedWhileAnswersStreamAllReachTheChatInOrder) {
  test_support::ScriptedPeer peer;
  auto sent = std::make_shared<std::atomic<int>>(0);
  serve_model(peer, {"An ", "answer ", "that ", "takes ", "its ", "time."}, 300ms, sent);
  const auto data = root_ / "data";
  start_connected(peer, data);
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> typed;
  for (int i = 1; i <= 12; ++i) typed.push_back("Message " + std::to_string(i));
  ASSERT_TRUE(send_from_composer(peer, typed[0])) << "nothing was sent";
  for (std::size_t i = 1; i < typed.size(); ++i) {
    std::this_thread::sleep_for(1200ms);
    tool("xdotool", {"type", "--delay", "20", typed[i]});
    tool("xdotool", {"key", "Return"});
  }
  const auto answered = [&] {
    return count_rows(data, "SELECT count(*) FROM messages WHERE role='assistant' AND status='completed'") == 12;
  };
  ASSERT_TRUE(eventually(answered, 120s)) << count_rows(data, "SELECT count(*) FROM messages WHERE role='user'")
                                          << " messages reached the history";
  std::string in_order;
  for (const auto& text : typed) in_order += (in_order.empty() ? "" : "|") + text;
  EXPECT_EQ(query_one(data, "SELECT group_concat(text, '|') FROM (SELECT text FROM messages WHERE role='user' "
                            "ORDER BY created_at, rowid)"),
            in_order);
  // Each request carried the conversation up to its own message, which came last.
  const auto asked = peer.requests_for("/v1/responses");
  ASSERT_EQ(asked.size(), typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const auto last = asked[i].body.rfind("Message ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(asked[i].body.substr(last, typed[i].size() + 1), typed[i] + "\"") << i;
  }
  EXPECT_EQ(query_one(data, "SELECT draft FROM chats"), "");
}

// An answer cut by a server that went away, one failed by a server that stopped, and a person's
// own Stop, each told as what happened: the first two in their own words with the conversation
// kept, the footer grey while the server cannot be reached and green once it can again; the Stop
// as stopped, with no warning and no error details.
TEST_F(ChatWindowTest, AServerGoneOrStoppingAndAPersonsStopAreEachToldAsWhatHappened) {
  test_support::ScriptedPeer peer;
  const auto gone = std::make_shared<std::atomic<bool>>(false);
  const auto sent = std::make_shared<std::atomic<int>>(0);
  const auto requests = std::make_shared<std::atomic<int>>(0);
  using test_support::answer;
  // A server that has gone closes every connection unanswered, as a killed one refuses them.
  const auto unless_gone = [gone](test_support::Script script) {
    return [gone, script](const test_support::ScriptedRequest& request, test_support::ScriptedReply& reply) {
      if (!*gone) script(request, reply);
    };
  };
  peer.on("/api/v1/capabilities",
          unless_gone(answer(200, R"({"inference_models":{"path":"/api/v1/inference/models"},"responses":{"streaming":"incremental_output_events"}})")));
  peer.on("/api/v1/inference/models", unless_gone(answer(200, R"({"data":[{"id":"m","can_submit":true}]})")));
  peer.on("/v1/models", unless_gone(answer(200, R"({"object":"list","data":[{"id":"m"}]})")));
  peer.on("/v1/responses/input_tokens", unless_gone(answer(200, R"({"object":"response.input_tokens","input_tokens":12})")));
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) many.push_back("w" + std::to_string(i) + " ");
  const std::string cut = chat::testing::responses_stream({"Half ", "an ", "answer"}, "");
  const std::string stopping =
      chat::testing::responses_stream({"Begun "}, "") +
      R"(data: {"type":"response.failed","sequence_number":2,"response":{"status":"failed","error":{"code":"SERVER_STOPPING","message":"Inference failed"}}})" "\n\n";
  const std::string slow = chat::testing::responses_stream(many);
  peer.on("/v1/responses", [=](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    const int number = ++*requests;
    reply.head(200, {{"Content-Type", "text/event-stream"}});
    const std::string& stream = number == 1 ? cut : number == 2 ? stopping : slow;
    for (std::size_t start = 0; start < stream.size();) {
      const auto end = stream.find("\n\n", start) + 2;
      if (!reply.send(std::string_view(stream).substr(start, end - start))) return;
      ++*sent;
      reply.pause(number == 3 ? 150ms : 50ms);
      start = end;
    }
    // The first answer's server is killed mid-answer: the stream ends without its last event.
    if (number == 1) *gone = true;
  });
  const auto data = root_ / "data";
  start_connected(peer, data);
  ASSERT_FALSE(HasFailure());
  const auto english = [] {
    std::ifstream in(::tavrin::test_paths::source_root() / "ai-chat/front-end/locales/en.json");
    return *json::parse_value(std::string(std::istreambuf_iterator<char>(in), {}));
  }();
  const auto text_of = [&](const char* key) { return json::Value(english.at(key).as_string()); };
  // What the last answer shows: its state line's text, whether it has a warning sign, and whether
  // it offers error details.
  const auto last_answer = [&] {
    return page_value(R"(JSON.stringify((() => {
      const answers = document.querySelectorAll('.message.assistant');
      const last = answers[answers.length - 1];
      const state = last && last.querySelector('.state-line');
      if (!state) return null;
      const error = state.querySelector('.state-error');
      return { text: (error || state).textContent.trim(), warning: !!state.querySelector('svg'),
               details: !!last.querySelector('details') };
    })()))");
  };
  const auto connected = [&] { return page_value("JSON.stringify(!!document.querySelector('.dot.connected'))"); };
  ASSERT_TRUE(eventually([&] { return connected() == json::Value(true); }, 20s));

  ASSERT_TRUE(send_from_composer(peer, "Hello")) << "nothing was sent";
  json::Object told{{"text", text_of("connectionInterrupted")}, {"warning", true}, {"details", true}};
  EXPECT_TRUE(eventually([&] { return last_answer() == json::Value(told); }, 30s)) << json::write_compact(last_answer());
  // The footer follows at once, not at its next half-minute look.
  EXPECT_TRUE(eventually([&] { return connected() == json::Value(false); }, 20s));
  screenshot("engine-hang-chat-server-killed");
  *gone = false;
  EXPECT_TRUE(eventually([&] { return connected() == json::Value(true); }, 20s)) << "the server came back";

  ASSERT_TRUE(send_from_composer(peer, "Again")) << "nothing was sent";
  told["text"] = text_of("serverStopped");
  EXPECT_TRUE(eventually([&] { return last_answer() == json::Value(told); }, 30s)) << json::write_compact(last_answer());

  ASSERT_TRUE(send_from_composer(peer, "Once more")) << "nothing was sent";
  const int before = *sent;
  ASSERT_TRUE(eventually([&] { return *sent >= before + 5; }, 30s));
  std::optional<std::pair<int, int>> stop;
  ASSERT_TRUE(eventually([&] { return (stop = centre_of(".composer button.send[aria-label='Stop']")).has_value(); }, 20s));
  click(*stop);
  const json::Object stopped{{"text", text_of("stopped")}, {"warning", false}, {"details", false}};
  EXPECT_TRUE(eventually([&] { return last_answer() == json::Value(stopped); }, 30s)) << json::write_compact(last_answer());
  EXPECT_EQ(query_one(data, "SELECT status || ' ' || error FROM messages WHERE role='assistant' ORDER BY rowid DESC LIMIT 1"),
            "interrupted REQUEST_CANCELLED");
  screenshot("engine-hang-chat-stop");
}

// The desktop's handler of web links, as mimeapps.list names it: it writes down what it was given.
void register_link_catcher(const fs::path& home, const fs::path& caught) {
  fs::create_directories(home / ".config");
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\n"
                                                   "x-scheme-handler/http=link-catcher.desktop\n"
                                                   "x-scheme-handler/https=link-catcher.desktop\n"
                                                   "x-scheme-handler/mailto=link-catcher.desktop\n";
  std::ofstream(home / ".local/share/applications/link-catcher.desktop")
      << "[Desktop Entry]\nType=Application\nName=Link catcher\n"
         "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n"
         "Exec=/bin/sh -c 'echo \"$1\" >> "
      << caught.string() << "' sh %u\n";
}

// The links the catcher was given, one a line. Its shell creates the file before it writes: a line
// without its end is still being written.
std::vector<std::string> caught_links(const fs::path& caught) {
  std::ifstream in(caught);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> links;
  for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    links.push_back(text.substr(start, end - start));
  return links;
}

TEST_F(ChatWindowLinksAndFiles, AConfirmedLinkReachesTheDesktopsHandler) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"See ", "[the site](https://example.com/x?q=1)", " now"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  const auto caught = root_ / "caught.txt";
  register_link_catcher(root_, caught);
  start_connected(peer, data);
  ASSERT_TRUE(send_from_composer(peer, "Hello"));
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM messages WHERE role='assistant' AND status='completed'") == 1; }, 60s))
      << query_one(data, "SELECT group_concat(role || ':' || status, ' ') FROM messages");

  std::optional<std::pair<int, int>> link;
  ASSERT_TRUE(eventually([&] { return (link = centre_of(".md-link")).has_value(); }, 20s))
      << "no link shown";
  click(*link);
  // Its confirmation opens with the keys on Cancel, and Open follows it.
  ASSERT_TRUE(eventually([&] { const auto held = keys(); return held.is_object() && !held.at("dialog").is_null(); }, 20s))
      << json::write_compact(keys());
  EXPECT_EQ(keys_name(), "Cancel");
  keys_typed({"Tab", "Return"});
  EXPECT_TRUE(eventually([&] { return !caught_links(caught).empty(); }, 20s));
  EXPECT_EQ(caught_links(caught), std::vector<std::string>{"https://example.com/x?q=1"});
}

// Links of other schemes, even those the desktop has a handler for, stay in the window: the page
// gives them to the bridge only after asking, and the bridge refuses them.
TEST_F(ChatWindowLinksAndFiles, OnlyWebLinksOfAnAnswerReachTheDesktopsHandler) {
  struct Link {
    std::string url;
    bool asks;  // the page asks before it gives the link to the bridge
  };
  // Top to bottom in the answer; the web link last shows that clicks and the handler work.
  const std::vector<Link> links{{"mailto:someone@example.com", true},
                                {"javascript:alert(1)", false},
                                {"file:///etc/passwd", false},
                                {"https://example.com/ok", true}};
  std::vector<std::string> deltas;
  for (const auto& link : links) deltas.push_back("[open this link](" + link.url + ")\n\n");
  test_support::ScriptedPeer peer;
  serve_model(peer, deltas, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  const auto caught = root_ / "caught.txt";
  register_link_catcher(root_, caught);
  save_connection(data, peer.url());
  start_test_chat(data);
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 60s));
  ASSERT_TRUE(send_from_composer(peer, "Hello"));
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM messages WHERE role='assistant' AND status='completed'") == 1; }, 60s));

  const auto [x, y] = window_position();
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto before = replies_to("open_link").size();
    // A click or key lost on a loaded machine is given again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::vector<std::pair<int, int>> lines;
      eventually([&] { return (lines = colour_lines("#2168C8", x + 385, y + 60, 780, 560)).size() == links.size(); }, 20s);
      ASSERT_EQ(lines.size(), links.size()) << "the links are not painted";
      tool("xdotool", {"windowactivate", "--sync", window_});
      tool("xdotool", {"mousemove", std::to_string(lines[i].first), std::to_string(lines[i].second), "click", "1"});
      if (!links[i].asks) break;
      std::this_thread::sleep_for(1s);
      tool("xdotool", {"key", "Tab", "Return"});
      if (eventually([&] { return replies_to("open_link").size() > before; }, 15s)) break;
    }
  }
  ASSERT_TRUE(eventually([&] { return !caught_links(caught).empty(); }, 15s));
  EXPECT_EQ(caught_links(caught), std::vector<std::string>{"https://example.com/ok"});

  std::vector<std::string> given;
  for (const auto& reply : replies_to("open_link")) {
    const std::string url(reply.at("request").as_object().at("url").as_string());
    given.push_back(url);
    const bool web = url == "https://example.com/ok";
    EXPECT_EQ(web ? reply.at("reply") : reply.at("error"), web ? json::Value(nullptr) : json::Value("INVALID_LINK")) << url;
  }
  for (const auto& link : links) {
    const bool reached = std::find(given.begin(), given.end(), link.url) != given.end();
    EXPECT_TRUE(reached || !link.asks) << link.url << " never reached the bridge";
  }
}

// A history that cannot be read: instead of ending unseen, the program shows a window that says
// what happened and where the file is, the file stays byte for byte, and closing the window ends
// the start as failed. The data folder's name holds what the page's address must escape.
TEST_F(ChatWindowTest, ADamagedHistoryIsShownInAWindowAndLeftAsItWas) {
  const auto data = root_ / "my data & #1 %41+";
  fs::create_directories(data);
  const std::string damaged(8192, 'x');
  std::ofstream(data / "history.sqlite3", std::ios::binary) << damaged;
  chats_.push_back(start(TAVRIN_TEST_CHAT, {"--data-dir", data.string()}, env_, true));
  auto& chat = *chats_.back();
  std::string err;
  std::thread reader([&] { err = drain(chat.stderr_pipe()); });
  const bool shown = !wait_for_window().empty();
  if (shown) {
    // The whole page selected, as Ctrl+A selects it, and read back from the selection.
    const std::string file = (data / "history.sqlite3").string();
    std::string page;
    EXPECT_TRUE(eventually([&] {
      tool("xdotool", {"windowactivate", "--sync", window_});
      tool("xdotool", {"key", "--clearmodifiers", "ctrl+a"});
      page = run(TAVRIN_X_SELECTION, {}, env_).out;
      return page.find(file) != std::string::npos;
    }, 30s)) << page;
    EXPECT_NE(page.find("AI Chat could not open its history"), std::string::npos) << page;
    EXPECT_NE(page.find("The history on this computer is damaged and cannot be read."), std::string::npos) << page;
    EXPECT_NE(page.find("The history file is here:\n" + file + "\n"), std::string::npos) << page;
    EXPECT_FALSE(exited_within(chat, 0ms));
    EXPECT_TRUE(close_window_and_wait(chat));
  }
  reader.join();
  EXPECT_TRUE(shown) << "the program ended without a window";
  EXPECT_EQ(wait_exit(chat).code, 101);
  EXPECT_TRUE(err.starts_with("AI_CHAT_STARTUP_FAILED LOCAL_DATABASE_CORRUPT")) << err;
  std::ifstream in(data / "history.sqlite3", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

// The settings changed from German and dark to English and light and saved, the settings opened
// again and their licence list opened, and back, twenty times, by keyboard: every save answers,
// every dialog shows and closes, and the window lives on.
TEST_F(ChatWindowTest, SavedSettingsThenTheLicenceListTwentyTimesLeaveTheWindowRunning) {
  const auto data = root_ / "data";
  save_preferences(data, "dark", "de");
  auto& chat = start_test_chat(data);
  ASSERT_TRUE(eventually([&] { return !replies_to("snapshot").empty(); }, 60s)) << "the page did not start";
  const auto window = window_position();
  struct Pair {
    const char* locale;
    const char* theme;
    // Typed into the theme and language lists of a dialog shown in the other pair's language.
    const char* theme_keys;
    const char* language_keys;
  };
  const Pair english_light{"en", "light", "h", "e"};
  const Pair german_dark{"de", "dark", "d", "de"};
  // A closed settings dialog reads the state again: its snapshot says the dialog has gone.
  auto closed_after = [&](std::size_t snapshots) {
    return eventually([&] { return replies_to("snapshot").size() > snapshots; }, 20s);
  };
  constexpr int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    const Pair& target = round % 2 == 0 ? english_light : german_dark;
    // The theme the window shows before the save and after it.
    const bool dark_after = std::string_view(target.theme) == "dark";
    const bool dark_before = !dark_after;
    SCOPED_TRACE("round " + std::to_string(round));
    const auto saves = replies_to("save_settings").size();
    auto snapshots = replies_to("snapshot").size();
    tool("xdotool", {"windowactivate", "--sync", window_});
    tool("xdotool", {"key", "--clearmodifiers", "ctrl+comma"});
    ASSERT_TRUE(shows_dialogs(window, dark_before, 1)) << "the settings did not open";
    // The dialog opens on its first field, the theme; then the language.
    tool("xdotool", {"type", "--delay", "100", target.theme_keys});
    tool("xdotool", {"key", "Tab"});
    tool("xdotool", {"type", "--delay", "100", target.language_keys});
    // Past the budget, the licences, the clearing and the cancel to the save.
    tool("xdotool", {"key", "Tab", "Tab", "Tab", "Tab", "Tab", "Return"});
    ASSERT_TRUE(eventually([&] { return replies_to("save_settings").size() > saves; }, 20s)) << "no save";
    const auto saved = replies_to("save_settings").back();
    ASSERT_TRUE(saved.contains("reply")) << json::write_compact(json::Value(saved));
    EXPECT_EQ(saved.at("reply").at("preferences").at("locale"), json::Value(target.locale));
    EXPECT_EQ(saved.at("reply").at("preferences").at("theme"), json::Value(target.theme));
    ASSERT_TRUE(closed_after(snapshots)) << "the settings stayed open";
    ASSERT_TRUE(shows_dialogs(window, dark_after, 0)) << "the settings stayed open: " << dialogs_shown(window, dark_after);

    snapshots = replies_to("snapshot").size();
    tool("xdotool", {"key", "--clearmodifiers", "ctrl+comma"});
    ASSERT_TRUE(shows_dialogs(window, dark_after, 1)) << "the settings did not open again";
    // From the theme: the language, the budget, the licences.
    tool("xdotool", {"key", "Tab", "Tab", "Tab", "Return"});
    ASSERT_TRUE(shows_dialogs(window, dark_after, 2)) << "the licence list did not open";
    // The list, then the settings under it.
    tool("xdotool", {"key", "Escape"});
    ASSERT_TRUE(shows_dialogs(window, dark_after, 1)) << "the licence list did not close";
    tool("xdotool", {"key", "Escape"});
    ASSERT_TRUE(closed_after(snapshots)) << "the settings stayed open";
    ASSERT_TRUE(shows_dialogs(window, dark_after, 0)) << "the settings stayed open: " << dialogs_shown(window, dark_after);
    ASSERT_FALSE(exited_within(chat, 0ms)) << "the window went away";
  }
  EXPECT_EQ(replies_to("save_settings").size(), static_cast<std::size_t>(rounds));
  ASSERT_TRUE(close_window_and_wait(chat));
  EXPECT_TRUE(wait_exit(chat).success());
}

// A turn that outlasts the close's wait: the close gives up, and the window goes on as before.
TEST_F(ChatWindowTest, AClosingThatOutwaitsAStuckTurnFailsAndTheWindowWorksOn) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {}, 0ms, std::make_shared<std::atomic<int>>());
  // The first answer is refused, and its error body, which a turn reads to its end whatever is
  // cancelled, is held open until the test lets it go; later answers are plain.
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto answers = std::make_shared<std::atomic<int>>(0);
  const std::string stream = chat::testing::responses_stream({"fine"});
  peer.on("/v1/responses", [=](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    if (answers->fetch_add(1) > 0) {
      reply.head(200, {{"Content-Type", "text/event-stream"}});
      reply.send(stream);
      return;
    }
    reply.head(503, {{"Content-Type", "application/json"}});
    reply.send(R"({"error":)");
    held->store(true);
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!release->load() && std::chrono::steady_clock::now() < deadline) reply.pause(50ms);
    reply.send(R"({"message":"busy"}})");
  });
  // Lets the held answer go whatever the test's outcome, before the peer stops.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { flag->store(true); }
  } let_go{release};

  const auto data = root_ / "data";
  save_connection(data, peer.url());
  // The close waits 20 × 50 ms here.
  auto& chat = start_test_chat(data, 20, 50);
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 60s));
  ASSERT_TRUE(send_from_composer(peer, "Hello"));
  ASSERT_TRUE(eventually([&] { return held->load(); }, 30s));

  // The close asks, as an answer runs; it opens on stay, and quit follows.
  for (int attempt = 0; attempt < 3 && replies_to("close_app").empty(); ++attempt) {
    tool("xdotool", {"windowactivate", "--sync", window_});
    std::this_thread::sleep_for(300ms);
    tool("xdotool", {"key", "--clearmodifiers", "alt+F4"});
    std::this_thread::sleep_for(1s);
    tool("xdotool", {"key", "Tab", "Return"});
    eventually([&] { return !replies_to("close_app").empty(); }, 20s);
  }
  auto closes = replies_to("close_app");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("error"), json::Value("APP_CLOSE_TIMEOUT"));
  EXPECT_FALSE(exited_within(chat, 0ms));

  // Let go, the turn ends as the close left it: cancelled.
  release->store(true);
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM messages WHERE role='assistant' AND status='interrupted'") == 1; }, 30s))
      << query_one(data, "SELECT group_concat(role || ':' || status, ' ') FROM messages");

  // The window takes work again, and an idle close ends it.
  ASSERT_TRUE(send_from_composer(peer, "Again"));
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM messages WHERE role='assistant' AND status='completed'") == 1; }, 60s))
      << query_one(data, "SELECT group_concat(role || ':' || status, ' ') FROM messages");
  EXPECT_EQ(query_one(data, "SELECT text FROM messages WHERE role='assistant' AND status='completed'"), "fine");
  // The program may end before its last reply reaches the page: the exit is the answer.
  ASSERT_TRUE(close_window_and_wait(chat));
  EXPECT_TRUE(wait_exit(chat).success());
}

// The composer's image picker: the native dialog, named by the label, lists only png, jpg and
// jpeg files of a folder, and a cancel leaves the chat's files as they were.
TEST_F(ChatWindowLinksAndFiles, TheImageDialogListsOnlyImagesAndACancelKeepsTheChatsFiles) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  save_connection(data, peer.url());
  const auto folder = root_ / "pictures";
  fs::create_directories(folder);
  for (auto name : {"a.png", "b.jpg", "c.jpeg"}) {
    ASSERT_TRUE(tool("convert", {"-size", "4x4", "xc:red", (folder / name).string()}).status.success());
  }
  std::ofstream(folder / "d.txt") << "not an image";
  start_test_chat(data);
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 60s));

  // The composer's top edge, in the window: the menu opens above it, and chips make it taller.
  auto composer_top = [&] {
    const auto shot = (root_ / "window.png").string();
    tool("import", {"-window", window_, shot});
    const auto column = tool("convert", {shot, "-crop", "1x460+900+300", "+repage", "txt:-"}).out;
    const auto at = column.find("#E4E7ED");
    int px = 0, py = 0;
    if (at == std::string::npos || std::sscanf(column.c_str() + column.rfind('\n', at) + 1, "%d,%d:", &px, &py) != 2) return 683;
    return 300 + py;
  };
  // The pixels where the menu's entries show, above the composer, as one signature.
  auto menu_place = [&](int top) {
    const auto shot = (root_ / "menu.png").string();
    tool("import", {"-window", window_, shot});
    return tool("convert", {shot, "-crop", "200x40+360+" + std::to_string(top - 60), "+repage", "-format", "%#", "info:-"}).out;
  };
  // The paperclip opens the composer's menu, whose first entry is "Image". The menu toggles and, on a
  // loaded machine, paints late: each round clicks the entry only once the menu shows, and opens the
  // menu only while it is shut, so that a late menu cannot put the clicks out of step for good.
  auto open_dialog = [&] {
    std::string dialog;
    const int top = composer_top();
    const std::string shut = menu_place(top);
    for (int attempt = 0; attempt < 6 && dialog.empty(); ++attempt) {
      tool("xdotool", {"windowactivate", "--sync", window_});
      if (menu_place(top) == shut) {
        tool("xdotool", {"mousemove", "--window", window_, "352", "760", "click", "1"});
        if (!eventually([&] { return menu_place(top) != shut; }, 10s)) continue;
      }
      tool("xdotool", {"mousemove", "--window", window_, "390", std::to_string(top - 48), "click", "1"});
      eventually([&] {
        auto found = tool("xdotool", {"search", "--name", "^Attach files: Image$"});
        dialog = found.out.substr(0, found.out.find('\n'));
        return !dialog.empty();
      }, 10s);
    }
    return dialog;
  };
  auto dialog_gone = [&] { return tool("xdotool", {"search", "--name", "^Attach files: Image$"}).out.empty(); };

  // The location entry takes the folder; once the dialog shows its first file selected, all that it
  // lists is chosen and opened.
  const int bare_top = composer_top();
  auto dialog = open_dialog();
  ASSERT_FALSE(dialog.empty()) << "no dialog";
  for (int attempt = 0; attempt < 4 && replies_to("pick_files").empty(); ++attempt) {
    tool("xdotool", {"windowactivate", "--sync", dialog});
    tool("xdotool", {"key", "ctrl+l"});
    tool("xdotool", {"type", "--delay", "20", folder.string() + "/"});
    const auto geometry = tool("xdotool", {"getwindowgeometry", dialog}).out;
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("Position: "), "Position: %d,%d", &x, &y), 2) << geometry;
    // The entry may still be completing the path and swallow the key: it is given again.
    for (int key = 0; key < 5; ++key) {
      tool("xdotool", {"key", "Return"});
      if (eventually([&] { return find_colour("#3584E4", x + 200, y + 50, 800, 350).has_value(); }, 3s)) break;
    }
    tool("xdotool", {"key", "ctrl+a", "Return"});
    eventually([&] { return !replies_to("pick_files").empty(); }, 10s);
  }
  auto picks = replies_to("pick_files");
  ASSERT_EQ(picks.size(), 1u);
  const auto& asked = picks[0].at("request").as_object();
  EXPECT_EQ(asked.at("category"), json::Value("image"));
  EXPECT_EQ(asked.at("label"), json::Value("Image"));
  ASSERT_TRUE(picks[0].contains("reply")) << json::write_compact(json::Value(picks[0]));
  const json::Value chosen = picks[0].at("reply");
  std::vector<std::string> names;
  for (const auto& file : chosen.as_array()) names.emplace_back(file.at("name").as_string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.jpg", "c.jpeg"}));
  ASSERT_TRUE(eventually(dialog_gone, 10s));
  // The menu opens above the chips of the chosen files: once they are painted, on a loaded machine later.
  ASSERT_TRUE(eventually([&] { return composer_top() < bare_top; }, 20s)) << "no chips painted";

  // Escape cancels the next dialog: the reply is the chat's files, unchanged.
  dialog = open_dialog();
  ASSERT_FALSE(dialog.empty()) << "no second dialog";
  for (int attempt = 0; attempt < 4 && !dialog_gone(); ++attempt) {
    tool("xdotool", {"windowactivate", "--sync", dialog});
    tool("xdotool", {"key", "Escape"});
    eventually(dialog_gone, 5s);
  }
  ASSERT_TRUE(eventually([&] { return replies_to("pick_files").size() == 2; }, 10s));
  EXPECT_EQ(replies_to("pick_files")[1].at("reply"), chosen);
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM attachment_refs WHERE message_id IS NULL"), 3);
}

// The updater's guard, as the installer starts it, waits for the chat to close: the window asks,
// and accepting saves the draft and closes, so that the guard holds the installation. Another
// account's shell holds the entry and running locks from before the start, which neither keeps
// the program out nor is waited for; the guard's lines name the program it waits for.
TEST_F(ChatWindowUpdatesAndKeys, AcceptingAnUpdateSavesTheDraftAndClosesForTheUpdatersGuard) {
  if (::geteuid() != 0) GTEST_SKIP() << "the updater's guard needs root";
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  save_connection(data, peer.url());
  const auto installation = root_ / "installation";
  fs::create_directories(installation);
  fs::copy_file(chat_program, installation / "tavrin-ai-chat");
  for (auto name : {platform::chat_entry_lock_name, platform::chat_running_lock_name, platform::chat_refused_lock_name}) {
    std::ofstream(installation / name);
  }
  for (const fs::path& open : {root_, installation}) fs::permissions(open, static_cast<fs::perms>(0755));
  std::vector<std::unique_ptr<platform::JobChild>> strangers;
  for (auto name : {platform::chat_entry_lock_name, platform::chat_running_lock_name}) {
    const std::string file = (installation / name).string();
    strangers.push_back(start("/bin/sh", {"-c", "exec /usr/sbin/runuser -u nobody -- /bin/sh -c 'exec 9<\"$0\"; /usr/bin/flock -x 9; exec /bin/sleep 600' " + file},
                              base_env_));
    auto probe = platform::open_lock_file(file);
    ASSERT_TRUE(eventually([&] { return probe && platform::held_by_another(*probe).value_or(false); }, 30s)) << file;
  }
  chats_.push_back(start(installation / "tavrin-ai-chat", {"--data-dir", data.string()}, env_));
  auto& chat = *chats_.back();
  wait_for_window();
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 60s));
  tool("xdotool", {"windowactivate", "--sync", window_});
  tool("xdotool", {"mousemove", "--window", window_, "700", "705", "click", "1"});
  std::this_thread::sleep_for(500ms);
  tool("xdotool", {"type", "--delay", "50", "unsent words"});
  // The window takes the keys in its own time, slowly on a loaded machine: the
  // draft's autosave says when it has all of them. (Saving a draft typed just
  // before the close is the front end's own test.)
  ASSERT_TRUE(eventually([&] { return query_one(data, "SELECT draft FROM chats") == "unsent words"; }, 60s))
      << query_one(data, "SELECT draft FROM chats");

  auto installer = start("/bin/sleep", {"600"}, base_env_);
  ASSERT_TRUE(installer);
  const auto started = platform::process_start_time(static_cast<std::uint32_t>(installer->pid()));
  ASSERT_TRUE(started);
  auto guard = start(TAVRIN_UPDATER_BINARY, {"--chat-guard-child", installation.string(), std::to_string(installer->pid()),
                                             std::to_string(*started)},
                     base_env_, true);
  ASSERT_TRUE(guard);
  // The prompt opens on stay, and quit follows. Given again should the keys be lost.
  for (int attempt = 0; attempt < 6 && !exited_within(chat, 0ms); ++attempt) {
    std::this_thread::sleep_for(2s);
    tool("xdotool", {"windowactivate", "--sync", window_});
    tool("xdotool", {"key", "Tab", "Return"});
    exited_within(chat, 10s);
  }
  ASSERT_TRUE(exited_within(chat, 0ms));
  const auto chat_pid = chat.pid();
  EXPECT_TRUE(wait_exit(chat).success());
  EXPECT_EQ(read_line(guard->stdout_pipe(), 60s), "ready");
  EXPECT_EQ(query_one(data, "SELECT draft FROM chats"), "unsent words");
  // What the guard said before "ready" is in its pipe already; it goes on holding the installation.
  std::string said;
  pollfd errors{guard->stderr_pipe().get(), POLLIN, 0};
  char buffer[4096];
  for (ssize_t count = 0; ::poll(&errors, 1, 0) > 0 && (count = ::read(errors.fd, buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(count));
  EXPECT_TRUE(said.starts_with("The update waits for the chat program to close: " +
                               (installation / "tavrin-ai-chat").string() + " (pid " + std::to_string(chat_pid) +
                               ", account root), until "))
      << said;
  EXPECT_TRUE(said.ends_with("No chat program runs: the chat coordination is held.\n")) << said;
}

TEST_F(ChatWindowUpdatesAndKeys, AnInstallationWithABundleButNoEntryLockDoesNotStart) {
  const auto installation = root_ / "installation";
  fs::create_directories(installation);
  fs::copy_file(chat_program, installation / "tavrin-ai-chat");
  std::ofstream(installation / "bundle.json") << "{}";
  auto ran = run(installation / "tavrin-ai-chat", {"--data-dir", (root_ / "data").string()}, env_);
  EXPECT_EQ(ran.status.code, 101);
  EXPECT_TRUE(ran.err.starts_with("AI_CHAT_STARTUP_FAILED")) << ran.err;
  EXPECT_EQ(window_count(), 0u);
}

}  // namespace

// A remembered key in a keyring that is locked and asks for its password when read: the window
// shows at once with the keyring's prompt in front of it, and the page waits for the key; once the
// password is given, the page starts with the key the keyring gave.
TEST_F(ChatWindowUpdatesAndKeys, ALockedKeyringAsksInFrontOfTheShownWindowAndThePageWaitsForTheKey) {
  for (auto program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool", "/usr/libexec/gcr-prompter"}) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not installed";
  }
  test_support::ScriptedPeer peer;
  serve_model(peer, {"Hi"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  const std::string key = "tvk_locked_away_7";
  auto keyring = key_in_locked_keyring(data, peer.url(), key);
  ASSERT_TRUE(keyring) << "no locked keyring";

  const auto discovered = peer.requests_for("/api/v1/capabilities").size();
  auto& chat = start_test_chat(data);
  ASSERT_FALSE(window_.empty()) << "no window while the keyring asks";
  const std::string prompter = wait_for_prompter();
  ASSERT_FALSE(prompter.empty()) << "the keyring did not ask";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(replies_to("snapshot").empty()) << "the page went on without the key";

  unlock_through(prompter, [&] { return !replies_to("snapshot").empty(); });
  ASSERT_FALSE(replies_to("snapshot").empty()) << "the page did not start";
  const auto snapshot = replies_to("snapshot").front();
  ASSERT_TRUE(snapshot.contains("reply")) << json::write_compact(json::Value(snapshot));
  EXPECT_EQ(snapshot.at("reply").at("secret_status"), json::Value("vault"));
  EXPECT_EQ(snapshot.at("reply").at("connection").at("remembered"), json::Value(true));
  // The page's discovery reaches the server with the key from the keyring.
  ASSERT_TRUE(eventually([&] { return peer.requests_for("/api/v1/capabilities").size() > discovered; }, 30s));
  EXPECT_EQ(peer.requests_for("/api/v1/capabilities").back().header("Authorization"), "Bearer " + key);
  ASSERT_TRUE(close_window_and_wait(chat));
  EXPECT_TRUE(wait_exit(chat).success());
  ::kill(keyring->pid(), SIGTERM);
}

// Escape in a dialog opened from the settings (the licence list) closes that dialog alone. Each
// open dialog lays its backdrop over the sidebar, so its shade there counts the dialogs shown;
// a closing settings dialog reads the stored state again.
TEST_F(ChatWindowUpdatesAndKeys, OneEscapeClosesTheTopDialogAndLeavesTheSettingsUnderIt) {
  start_test_chat(root_ / "data");
  ASSERT_TRUE(eventually([&] { return !replies_to("snapshot").empty(); }, 60s)) << "the page did not start";
  const auto window = window_position();
  auto shows = [&](int count) { return shows_dialogs(window, false, count); };
  ASSERT_TRUE(shows(0));
  tool("xdotool", {"windowactivate", "--sync", window_});
  std::this_thread::sleep_for(300ms);
  tool("xdotool", {"key", "ctrl+comma"});
  ASSERT_TRUE(shows(1)) << "the settings did not open";
  // From the dialog's first field, the appearance: the language, the output budget, the licences.
  tool("xdotool", {"key", "Tab", "Tab", "Tab", "Return"});
  ASSERT_TRUE(shows(2)) << "the licence list did not open";
  const auto snapshots = replies_to("snapshot").size();

  tool("xdotool", {"key", "Escape"});
  ASSERT_TRUE(shows(1)) << "dialogs shown after one Escape: " << dialogs_shown(window, false);
  // Given the time a second dialog would take to close.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(dialogs_shown(window, false), 1);
  EXPECT_EQ(replies_to("snapshot").size(), snapshots);

  tool("xdotool", {"key", "Escape"});
  EXPECT_TRUE(shows(0));
  EXPECT_TRUE(eventually([&] { return replies_to("snapshot").size() == snapshots + 1; }, 20s));
}

// The first remembered key, saved while the desktop's keyring asks for the password of a new
// keyring, as a person gives it: the dialogs by keyboard, and a while before the keyring's answer.
TEST_F(ChatWindowUpdatesAndKeys, TheFirstRememberedKeyIsSavedThroughTheKeyringsPromptAndTheWindowGoesOn) {
  for (auto program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool", "/usr/libexec/gcr-prompter"}) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not installed";
  }
  test_support::ScriptedPeer peer;
  serve_model(peer, {"Hi"}, 0ms, std::make_shared<std::atomic<int>>());
  // A new home: the keyring has no collection yet, and a store must create one through its prompter.
  auto keyring = start("/usr/bin/gnome-keyring-daemon", {"--foreground", "--components=secrets"}, env_);
  ASSERT_TRUE(secrets_served());
  const auto data = root_ / "data";
  auto& chat = start_test_chat(data);
  ASSERT_TRUE(eventually([&] { return !replies_to("snapshot").empty(); }, 60s)) << "the page did not start";
  const std::string key = "tvk_first_key_42";

  // New chat without a connection opens the settings at the connection, on Cancel; before it,
  // "Connect AI Server", whose dialog opens on the address; before that, "Another computer". Then
  // the address, the key, "Remember the key" as it is, "Test connection".
  tool("xdotool", {"windowactivate", "--sync", window_});
  std::this_thread::sleep_for(300ms);
  tool("xdotool", {"key", "ctrl+n"});
  std::this_thread::sleep_for(2s);
  tool("xdotool", {"key", "shift+Tab", "Return"});
  std::this_thread::sleep_for(2s);
  tool("xdotool", {"key", "shift+Tab", "Return"});
  std::this_thread::sleep_for(500ms);
  tool("xdotool", {"key", "Tab", "ctrl+a"});
  tool("xdotool", {"type", "--delay", "50", peer.url()});
  tool("xdotool", {"key", "Tab"});
  tool("xdotool", {"type", "--delay", "50", key});
  tool("xdotool", {"key", "Tab", "Tab", "Return"});
  ASSERT_TRUE(eventually([&] { return !replies_to("test_connection").empty(); }, 30s)) << "no connection test";
  const auto tested = replies_to("test_connection").back();
  ASSERT_TRUE(tested.contains("reply")) << json::write_compact(json::Value(tested));
  ASSERT_EQ(tested.at("request").as_object().at("url"), json::Value(peer.url()));
  std::this_thread::sleep_for(1s);
  // "Use connection", then the settings' "Save", the dark button at their foot.
  tool("xdotool", {"key", "Tab", "Tab", "Return"});
  std::this_thread::sleep_for(3s);
  const auto snapshots = replies_to("snapshot").size();
  const auto [x, y] = window_position();
  const auto save = find_colour("#252831", x + 700, y + 400, 300, 419);
  ASSERT_TRUE(save) << "no Save button painted";
  tool("xdotool", {"mousemove", std::to_string(save->first + 20), std::to_string(save->second + 8), "click", "1"});
  const std::string prompter = wait_for_prompter();
  ASSERT_FALSE(prompter.empty()) << "the keyring did not ask";
  EXPECT_TRUE(replies_to("save_settings").empty());
  // Longer than the web view keeps an idle script context of its own.
  std::this_thread::sleep_for(15s);
  // The prompter's two fields, clicked: the window manager does not always hand it the focus.
  // A click or key lost on a loaded machine is given again while the prompt is there.
  for (int attempt = 0; attempt < 4 && replies_to("save_settings").empty(); ++attempt) {
    const auto geometry = tool("xdotool", {"getwindowgeometry", prompter}).out;
    int px = 0, py = 0;
    const auto at = geometry.find("Position: ");
    if (at == std::string::npos || std::sscanf(geometry.c_str() + at, "Position: %d,%d", &px, &py) != 2) break;
    for (int field : {64, 104}) {
      tool("xdotool", {"mousemove", std::to_string(px + 400), std::to_string(py + field), "click", "1"});
      tool("xdotool", {"key", "ctrl+a"});
      tool("xdotool", {"type", "--delay", "50", "keyring-password"});
    }
    tool("xdotool", {"key", "Return"});
    eventually([&] { return !replies_to("save_settings").empty(); }, 20s);
  }

  ASSERT_TRUE(eventually([&] { return !replies_to("save_settings").empty(); }, 30s)) << "no reply to the save";
  const auto saved = replies_to("save_settings").back();
  ASSERT_TRUE(saved.contains("reply")) << json::write_compact(json::Value(saved));
  EXPECT_EQ(saved.at("reply").at("secret_status"), json::Value("vault"));
  const std::string id(saved.at("reply").at("connection").at("id").as_string());
  auto stored = tool("secret-tool", {"lookup", "application", "tavrin-ai-chat", "connection", id});
  EXPECT_EQ(stored.out, key);

  // The page got the reply and goes on: the main screen reads the state again, and the window
  // answers it.
  EXPECT_TRUE(eventually([&] { return replies_to("snapshot").size() > snapshots; }, 20s));
  EXPECT_FALSE(exited_within(chat, 1s));
  ASSERT_TRUE(close_window_and_wait(chat));
  EXPECT_TRUE(wait_exit(chat).success());
  ::kill(keyring->pid(), SIGTERM);
}

// After New chat, from the sidebar and by Ctrl+N, what is typed lands in the new chat's composer,
// and an empty chat is taken again rather than joined by another one.
TEST_F(ChatWindowKeys, NewChatFromTheSidebarOrByCtrlNTakesTypingInTheComposer) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  start_connected(peer, data);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(send_from_composer(peer, "Hello"));
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM messages WHERE status='completed'") == 2; }, 60s));
  const std::string answered = query_one(data, "SELECT id FROM chats");
  const auto newest_draft = [&] { return query_one(data, "SELECT draft FROM chats ORDER BY rowid DESC LIMIT 1"); };
  // The title of the open chat once its composer is open, else null.
  const auto open_chat = [&] {
    return page_value(R"(JSON.stringify(document.querySelector('.composer textarea').disabled ? null
      : document.querySelector('.chat-entry.current .chat-title')?.textContent ?? null))");
  };
  // The chat with the answer, chosen in the sidebar.
  const auto choose_answered = [&] {
    const auto entry = centre_of(".chat-select[title='Hello']");
    ASSERT_TRUE(entry) << "no entry of the answered chat";
    click(*entry);
    ASSERT_TRUE(eventually([&] { return open_chat() == json::Value("Hello"); }, 20s));
  };
  // A new chat is open, its composer has the keys.
  const auto new_chat_has_keys = [&] {
    return eventually([&] { return open_chat() == json::Value("New chat") && keys_name() == "Prompt"; }, 20s);
  };

  // The composer that sent has the keys again once the answer is in.
  EXPECT_TRUE(eventually([&] { return open_chat() == json::Value("Hello") && keys_name() == "Prompt"; }, 20s)) << json::write_compact(keys());

  // Ctrl+N: a new chat, and the composer has the keys.
  tool("xdotool", {"windowactivate", "--sync", window_});
  keys_typed({"ctrl+n"});
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 2; }, 20s));
  EXPECT_TRUE(new_chat_has_keys()) << json::write_compact(keys());

  // Back to the answered chat; the sidebar's New chat takes the empty one again, and typing lands there.
  choose_answered();
  const auto button = centre_of(".sidebar .side-button");
  ASSERT_TRUE(button);
  click(*button);
  ASSERT_TRUE(new_chat_has_keys()) << json::write_compact(keys());
  tool("xdotool", {"type", "--delay", "50", "from the sidebar"});
  EXPECT_TRUE(eventually([&] { return newest_draft() == "from the sidebar"; }, 20s)) << newest_draft();
  EXPECT_EQ(count_rows(data, "SELECT count(*) FROM chats"), 2);
  screenshot("new-chat-typed");

  // That chat holds a draft now: Ctrl+N from the answered chat makes a third, which takes the typing.
  choose_answered();
  keys_typed({"ctrl+n"});
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 3; }, 20s));
  ASSERT_TRUE(new_chat_has_keys()) << json::write_compact(keys());
  tool("xdotool", {"type", "--delay", "50", "by ctrl n"});
  EXPECT_TRUE(eventually([&] { return newest_draft() == "by ctrl n"; }, 20s)) << newest_draft();
  EXPECT_EQ(query_one(data, "SELECT draft FROM chats WHERE id='" + answered + "'"), "");
}

// Clear history over an unsaved edit asks first, over the settings, and names the edit; a cancel
// leaves the settings and the edit as they were, the keys back on Clear history.
TEST_F(ChatWindowKeys, ClearHistoryWithAnUnsavedEditAsksFirstOverTheSettings) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  start_connected(peer, data);
  ASSERT_FALSE(HasFailure());
  const std::string first = query_one(data, "SELECT id FROM chats");
  tool("xdotool", {"windowactivate", "--sync", window_});
  keys_typed({"ctrl+comma"});
  ASSERT_TRUE(dialogs_are({"Settings"}));
  ASSERT_TRUE(keys_reach("Appearance"));
  // The output budget, from the appearance past the language, edited.
  keys_typed({"Tab", "Tab"});
  ASSERT_TRUE(keys_reach("Output budget"));
  keys_typed({"ctrl+a"});
  tool("xdotool", {"type", "--delay", "50", "2048"});
  ASSERT_TRUE(tab_to("Clear history"));
  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Settings", "Clear the whole history?"}));
  EXPECT_TRUE(keys_reach("Cancel"));
  EXPECT_EQ(page_value("JSON.stringify([...document.querySelectorAll('dialog[open] dialog[open] li')].map((n) => n.textContent))"),
            titles({"Output budget"}));
  screenshot("clear-history-over-unsaved-settings");
  EXPECT_TRUE(replies_to("clear_history").empty());

  keys_typed({"Escape"});
  ASSERT_TRUE(dialogs_are({"Settings"}));
  EXPECT_TRUE(keys_reach("Clear history"));
  EXPECT_EQ(page_value("JSON.stringify(document.querySelector('dialog[open] input[type=number]').value)"), json::Value("2048"));

  // Asked again, the danger is the prompt's other way: the history goes, with the settings.
  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Settings", "Clear the whole history?"}));
  ASSERT_TRUE(keys_reach("Cancel"));
  keys_typed({"Tab", "Return"});
  ASSERT_TRUE(eventually([&] { return replies_to("clear_history").size() == 1; }, 20s));
  EXPECT_TRUE(dialogs_are({}));
  EXPECT_TRUE(replies_to("save_settings").empty());
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1 && query_one(data, "SELECT id FROM chats") != first; }, 20s));
  EXPECT_TRUE(keys_reach("Prompt")) << json::write_compact(keys());
}

// The settings closed with Escape give the keys to the composer, whichever way they were opened: by a
// click on their button after a click in the conversation (this web view gives a clicked button no keys,
// so they were on the conversation's area then), and by Ctrl+comma from the composer. What is typed next
// is the chat's draft.
TEST_F(ChatWindowKeys, SettingsClosedWithEscapeLeaveTypingToTheComposer) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  start_connected(peer, data);
  ASSERT_FALSE(HasFailure());
  const auto draft = [&] { return query_one(data, "SELECT draft FROM chats"); };
  const auto area = centre_of(".messages");
  const auto settings = centre_of(".side-foot .side-button");
  ASSERT_TRUE(area && settings);
  // Each way in, and what is typed once the settings are gone.
  const std::vector<std::pair<std::function<void()>, std::string>> ways{
      {[&] {
         click(*area);
         EXPECT_TRUE(eventually([&] { return keys().is_object() && keys().at("tag") == json::Value("DIV"); }, 20s))
             << json::write_compact(keys());
         click(*settings);
       },
       "after a click"},
      {[&] { keys_typed({"ctrl+comma"}); }, " and the keys"},
  };
  std::string typed;
  for (const auto& [open, text] : ways) {
    SCOPED_TRACE(text);
    open();
    ASSERT_TRUE(dialogs_are({"Settings"}));
    ASSERT_TRUE(keys_reach("Appearance"));
    keys_typed({"Escape"});
    ASSERT_TRUE(dialogs_are({}));
    EXPECT_TRUE(keys_reach("Prompt")) << json::write_compact(keys());
    tool("xdotool", {"type", "--delay", "50", text});
    typed += text;
    EXPECT_TRUE(eventually([&] { return draft() == typed; }, 20s)) << draft();
  }
}

// Every dialog of the main screen, opened by the keys: it takes typing at once where it has a field,
// keeps Tab inside, and one Escape closes it and gives the keys back to what opened it. First the
// welcome's Connect, which a person then uses to connect; its Use gives the keys to Save.
TEST_F(ChatWindowKeys, EveryDialogOfTheMainScreenTakesTheKeysAndGivesThemBack) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"See ", "[the site](https://example.com/walk)"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  start_probed_chat(data);
  ASSERT_TRUE(eventually([&] { return !replies_to("snapshot").empty(); }, 60s)) << "the page did not start";
  tool("xdotool", {"windowactivate", "--sync", window_});
  ASSERT_TRUE(tab_to("Connect AI Server")) << json::write_compact(keys());
  ASSERT_TRUE(keys().at("dialog").is_null());

  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Settings", "Connect AI Server"}));
  ASSERT_TRUE(keys_reach("Address"));
  tool("xdotool", {"type", "--delay", "30", peer.url()});
  EXPECT_TRUE(field_holds(peer.url()));
  tab_stays_in("Connect AI Server");
  // The typed address is asked about before it goes.
  keys_typed({"Escape"});
  ASSERT_TRUE(dialogs_are({"Settings", "Connect AI Server", "Unsaved changes"}));
  ASSERT_TRUE(tab_to("Discard"));
  keys_typed({"Return"});
  EXPECT_TRUE(dialogs_are({}));
  EXPECT_TRUE(keys_reach("Connect AI Server"));

  // Connected by the keys: the address, no key, a test, Use, then Save.
  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Settings", "Connect AI Server"}));
  ASSERT_TRUE(keys_reach("Address"));
  tool("xdotool", {"type", "--delay", "30", peer.url()});
  ASSERT_TRUE(tab_to("Test connection"));
  keys_typed({"Return"});
  ASSERT_TRUE(eventually([&] { return !replies_to("test_connection").empty(); }, 20s));
  ASSERT_TRUE(replies_to("test_connection").back().contains("reply"));
  // The test kept the keys, and their ring, on its button.
  EXPECT_TRUE(keys_ringed("Test connection")) << json::write_compact(keys());
  ASSERT_TRUE(tab_to("Use connection"));
  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Settings"}));
  EXPECT_TRUE(keys_reach("Save"));
  keys_typed({"Return"});
  ASSERT_TRUE(eventually([&] { return replies_to("save_settings").size() == 1; }, 20s));
  ASSERT_TRUE(dialogs_are({}));
  // The first chat of the connection opens with the keys in its composer.
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM chats") == 1; }, 20s));
  EXPECT_TRUE(keys_reach("Prompt")) << json::write_compact(keys());

  // The chat's menu by its keys: rename, then delete.
  const std::string options = "Chat actions: New chat";
  ASSERT_TRUE(tab_to(options, "shift+Tab"));
  keys_typed({"Return", "Tab", "Return"});
  ASSERT_TRUE(dialogs_are({"Rename"}));
  ASSERT_TRUE(keys_reach("Name"));
  tool("xdotool", {"type", "--delay", "30", "Typed at once"});
  EXPECT_TRUE(field_holds("Typed at once"));
  tab_stays_in("Rename");
  keys_typed({"Escape"});
  EXPECT_TRUE(dialogs_are({}));
  EXPECT_TRUE(keys_reach(options));
  keys_typed({"Return", "Tab", "Tab", "Tab", "Return"});
  ASSERT_TRUE(dialogs_are({"Delete this conversation?"}));
  EXPECT_TRUE(keys_reach("Cancel"));
  tab_stays_in("Delete this conversation?");
  keys_typed({"Escape"});
  EXPECT_TRUE(dialogs_are({}));
  EXPECT_TRUE(keys_reach(options));

  // The settings, and what opens from them: the licences, and the unsaved-changes prompt.
  keys_typed({"ctrl+comma"});
  ASSERT_TRUE(dialogs_are({"Settings"}));
  ASSERT_TRUE(keys_reach("Appearance"));
  tab_stays_in("Settings");
  ASSERT_TRUE(tab_to("Third-party licenses"));
  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Settings", "Third-party licenses"}));
  // The list loads on demand; the keys go to its first entry.
  EXPECT_TRUE(eventually([&] { return keys().is_object() && keys().at("tag") == json::Value("SUMMARY"); }, 20s)) << json::write_compact(keys());
  tab_stays_in("Third-party licenses");
  keys_typed({"Escape"});
  EXPECT_TRUE(dialogs_are({"Settings"}));
  EXPECT_TRUE(keys_reach("Third-party licenses"));
  ASSERT_TRUE(tab_to("Appearance", "shift+Tab"));
  tool("xdotool", {"type", "--delay", "100", "d"});
  keys_typed({"Escape"});
  ASSERT_TRUE(dialogs_are({"Settings", "Unsaved changes"}));
  EXPECT_TRUE(keys_reach("Keep editing"));
  tab_stays_in("Unsaved changes");
  keys_typed({"Escape"});
  EXPECT_TRUE(dialogs_are({"Settings"}));
  EXPECT_TRUE(keys_reach("Appearance"));
  keys_typed({"Escape"});
  ASSERT_TRUE(dialogs_are({"Settings", "Unsaved changes"}));
  ASSERT_TRUE(tab_to("Discard"));
  keys_typed({"Return"});
  EXPECT_TRUE(dialogs_are({}));
  EXPECT_TRUE(keys_reach(options)) << json::write_compact(keys());
  EXPECT_EQ(replies_to("save_settings").size(), 1u);

  // An answer's link asks before it opens anything.
  ASSERT_TRUE(send_from_composer(peer, "Hello"));
  ASSERT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM messages WHERE role='assistant' AND status='completed'") == 1; }, 60s));
  ASSERT_TRUE(tab_to("the site", "shift+Tab")) << json::write_compact(keys());
  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Open this link in your browser?"}));
  EXPECT_TRUE(keys_reach("Cancel"));
  tab_stays_in("Open this link in your browser?");
  keys_typed({"Escape"});
  EXPECT_TRUE(dialogs_are({}));
  EXPECT_TRUE(keys_reach("the site"));
  EXPECT_TRUE(replies_to("open_link").empty());
}

// The dialogs of the Local AI panel, opened by the keys, on a server with an administrator password
// and no GPU: the connection, the sign-in, a model's test and its profile, the server's advanced
// settings (whose refused value is named and whose edit is asked about) and the link to its console.
TEST_F(ChatWindowKeys, EveryDialogOfLocalAiTakesTheKeysAndGivesThemBack) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  serve_administration(peer);
  const auto data = root_ / "data";
  start_connected(peer, data);
  ASSERT_FALSE(HasFailure());
  tool("xdotool", {"windowactivate", "--sync", window_});
  keys_typed({"ctrl+comma"});
  ASSERT_TRUE(dialogs_are({"Settings"}));
  ASSERT_TRUE(keys_reach("Appearance"));
  ASSERT_TRUE(tab_to("Local AI", "shift+Tab"));
  keys_typed({"Return"});
  // Each dialog by the control that opens it: where the keys start, what is typed there, and back.
  struct Walk {
    std::string opener;
    std::string title;
    std::string first;
    std::string typed;  // replaces what the field held
    std::string says;   // a text the dialog shows
    bool asks = false;  // its Escape asks about what was typed first
  };
  const std::vector<Walk> walks{
      {"Change connection", "Change connection", "Address", "http://127.0.0.1:9", "", true},
      {"Sign in", "Sign in", "Username", "admin", ""},
      {"Test · m", "Test · m", "Prompt", "Hello", ""},
      // Without a GPU on the server's machine the profile offers no placement, and says why.
      {"Configure · m", "Configure · m", "Engine", "", "No GPU was found on this machine"},
      {"Remove · m", "Confirm removal?", "Cancel", "", ""},
      {"Learn more", "Open this link in your browser?", "Cancel", "", ""},
  };
  for (const auto& walk : walks) {
    SCOPED_TRACE(walk.title);
    ASSERT_TRUE(tab_to(walk.opener)) << json::write_compact(keys());
    keys_typed({"Return"});
    ASSERT_TRUE(dialogs_are({"Settings", walk.title}));
    ASSERT_TRUE(keys_reach(walk.first)) << json::write_compact(keys());
    if (!walk.typed.empty()) {
      tool("xdotool", {"type", "--delay", "30", walk.typed});
      EXPECT_TRUE(field_holds(walk.typed));
    }
    if (!walk.says.empty()) {
      const auto shown = page_value("JSON.stringify([...document.querySelectorAll('dialog[open]')].at(-1).innerText)");
      EXPECT_NE(std::string(shown.is_string() ? shown.as_string() : "").find(walk.says), std::string::npos) << shown;
    }
    tab_stays_in(walk.title);
    keys_typed({"Escape"});
    if (walk.asks) {
      ASSERT_TRUE(dialogs_are({"Settings", walk.title, "Unsaved changes"}));
      ASSERT_TRUE(tab_to("Discard"));
      keys_typed({"Return"});
    }
    EXPECT_TRUE(dialogs_are({"Settings"}));
    EXPECT_TRUE(keys_reach(walk.opener));
  }
  EXPECT_TRUE(replies_to("open_link").empty());

  ASSERT_TRUE(tab_to("Advanced settings"));
  keys_typed({"Return"});
  ASSERT_TRUE(dialogs_are({"Settings", "Advanced settings"}));
  ASSERT_TRUE(keys_reach("Unload after inactivity (minutes)"));
  keys_typed({"ctrl+a"});
  tool("xdotool", {"type", "--delay", "50", "0.1"});
  EXPECT_TRUE(eventually([&] { return page_value("JSON.stringify(document.querySelector('.field-error')?.textContent ?? null)") ==
                                      json::Value("Enter 0, or 0.17 to 1440 minutes (10 seconds to 24 hours)."); }, 20s));
  keys_typed({"Escape"});
  ASSERT_TRUE(dialogs_are({"Settings", "Advanced settings", "Unsaved changes"}));
  EXPECT_TRUE(keys_reach("Keep editing"));
  keys_typed({"Escape"});
  EXPECT_TRUE(dialogs_are({"Settings", "Advanced settings"}));
  EXPECT_TRUE(keys_reach("Unload after inactivity (minutes)"));
  keys_typed({"Escape"});
  ASSERT_TRUE(dialogs_are({"Settings", "Advanced settings", "Unsaved changes"}));
  ASSERT_TRUE(tab_to("Discard"));
  keys_typed({"Return"});
  EXPECT_TRUE(dialogs_are({"Settings"}));
  EXPECT_TRUE(keys_reach("Advanced settings"));
  EXPECT_TRUE(peer.requests_for("/api/v1/settings").size() == 1u) << "the refused value reached the server";
}

// The keys show where they are in the window's own web view, which applies :focus-visible to a
// focus a script gives only after another the keys gave: in a chat's menu, the model picker and the
// Add files menu, each opened by a click, every entry the arrows or Tab reach wears the ring, painted,
// and Tab stays in the menu. A filled number field that Tab reaches takes what is typed in place of
// what it held, both ways.
TEST_F(ChatWindowFocusAndKeyring, TheKeysShowWhereTheyAreInMenusAndTakeWhatIsTypedInFields) {
  test_support::ScriptedPeer peer;
  serve_model(peer, {"ok"}, 0ms, std::make_shared<std::atomic<int>>());
  const auto data = root_ / "data";
  start_connected(peer, data);
  ASSERT_FALSE(HasFailure());
  tool("xdotool", {"windowactivate", "--sync", window_});
  ASSERT_TRUE(keys_reach("Prompt")) << json::write_compact(keys());

  const std::string options = "Chat actions: New chat";
  const auto opener = centre_of(".chat-entry .chat-options");
  ASSERT_TRUE(opener);
  click(*opener);
  keys_typed({"Down"});
  EXPECT_TRUE(keys_ringed("Rename")) << json::write_compact(ring());
  keys_typed({"Down"});
  EXPECT_TRUE(keys_ringed("Pin")) << json::write_compact(ring());
  screenshot("focus-ring-entry-menu");
  keys_typed({"Tab", "Tab"});
  EXPECT_TRUE(keys_ringed("Rename")) << json::write_compact(keys());
  keys_typed({"Escape"});
  EXPECT_TRUE(keys_reach(options));

  // The composer's two menus, opened by a click on their buttons.
  for (const auto& [button, opener, first, second] : {std::tuple{".model-button", "Model: m", "mAI Server", "Local AI"},
                                                      std::tuple{".controls .icon-button", "Add files", "Image PNG, JPEG", "Text MD, TXT"}}) {
    SCOPED_TRACE(opener);
    const auto at = centre_of(button);
    ASSERT_TRUE(at);
    click(*at);
    keys_typed({"Down"});
    EXPECT_TRUE(keys_ringed(first)) << json::write_compact(keys());
    keys_typed({"Tab"});
    EXPECT_TRUE(keys_ringed(second)) << json::write_compact(keys());
    keys_typed({"Tab"});
    EXPECT_TRUE(keys_reach(first)) << "Tab left the menu for " << json::write_compact(keys());
    if (std::string(opener) == "Model: m") screenshot("focus-ring-model-picker");
    keys_typed({"Escape"});
    EXPECT_TRUE(keys_reach(opener));
  }

  // Settings, General: Tab to the output budget, which holds 1024, and type.
  keys_typed({"ctrl+comma"});
  ASSERT_TRUE(dialogs_are({"Settings"}));
  ASSERT_TRUE(keys_reach("Appearance"));
  keys_typed({"Tab", "Tab"});
  ASSERT_TRUE(keys_reach("Output budget"));
  tool("xdotool", {"type", "--delay", "50", "2048"});
  EXPECT_TRUE(field_holds("2048"));
  keys_typed({"shift+Tab", "Tab"});
  tool("xdotool", {"type", "--delay", "50", "512"});
  EXPECT_TRUE(field_holds("512"));
  EXPECT_TRUE(keys_ringed("Output budget")) << json::write_compact(ring());
}

// A remembered key in a keyring that stays locked at start, its prompt cancelled: the composer and
// Local AI name the keyring as locked, the model is badged so, and the footer says the server answers
// (it refused the missing key). The composer's unlock action asks the keyring again; once its
// password is given, the chat answers with the saved key.
TEST_F(ChatWindowFocusAndKeyring, AKeyringLockedAtStartIsNamedAndItsUnlockActionGivesTheSavedKey) {
  for (auto program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool", "/usr/libexec/gcr-prompter"}) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not installed";
  }
  using test_support::answer;
  const std::string key = "tvk_kept_in_the_keyring_9";
  test_support::ScriptedPeer peer;
  serve_model(peer, {"Answered ", "with the saved key"}, 0ms, std::make_shared<std::atomic<int>>(), key);
  peer.on("/health", answer(200, R"({"status":"ok","version":"1.0.4"})"));
  peer.on("/api/v1/installed", answer(200, R"({"data":[{"id":"m","kind":"model","name":"m","version":"1"}]})"));
  peer.on("/api/v1/status", answer(200, R"({"engine_busy":false,"resident":null,"admin_password_enabled":false})"));
  const auto data = root_ / "data";
  auto keyring = key_in_locked_keyring(data, peer.url(), key);
  ASSERT_TRUE(keyring) << "no locked keyring";

  start_probed_chat(data);
  const std::string prompter = wait_for_prompter();
  ASSERT_FALSE(prompter.empty()) << "the keyring did not ask";
  // The prompt cancelled, as by a person who does not have the password at hand.
  for (int attempt = 0; attempt < 4 && replies_to("snapshot").empty(); ++attempt) {
    tool("xdotool", {"windowactivate", "--sync", prompter});
    tool("xdotool", {"key", "Escape"});
    eventually([&] { return !replies_to("snapshot").empty(); }, 10s);
  }
  ASSERT_FALSE(replies_to("snapshot").empty()) << "the page did not start";
  const auto started = replies_to("snapshot").front().at("reply");
  EXPECT_EQ(started.at("secret_status"), json::Value("required"));
  EXPECT_EQ(started.at("vault_fault"), json::Value("locked"));

  const auto text_of = [&](const std::string& selector) {
    const auto found = page_value("JSON.stringify(document.querySelector(" + json::write_compact(json::Value(selector)) + ")?.textContent ?? null)");
    return found.is_string() ? std::string(found.as_string()) : std::string();
  };
  const std::string locked = "The keyring that keeps this connection’s key is locked. Unlock it to chat with the saved key.";
  EXPECT_TRUE(eventually([&] { return text_of(".composer-area .notice").starts_with(locked); }, 20s)) << text_of(".composer-area .notice");
  const auto footer_green = [&] { return page_value("JSON.stringify(!!document.querySelector('.side-button.connection .dot.connected'))") == json::Value(true); };
  EXPECT_TRUE(eventually(footer_green, 20s)) << "the footer says no server";
  EXPECT_TRUE(page_value("JSON.stringify(document.querySelectorAll('[role=alert]').length)") == json::Value(0));
  screenshot("keyring-locked-composer");

  // Local AI names it where the refusal would show, and badges the model so.
  tool("xdotool", {"windowactivate", "--sync", window_});
  keys_typed({"ctrl+comma"});
  ASSERT_TRUE(dialogs_are({"Settings"}));
  ASSERT_TRUE(tab_to("Local AI", "shift+Tab"));
  keys_typed({"Return"});
  EXPECT_TRUE(eventually([&] { return text_of(".local-ai .notice span") == locked && text_of(".model-row .badge") == "Keyring locked"; }, 20s))
      << text_of(".local-ai .notice") << " / " << text_of(".model-row .badge");
  screenshot("keyring-locked-local-ai");
  keys_typed({"Escape"});
  ASSERT_TRUE(dialogs_are({}));

  // The composer's action, by the keys: the keyring asks again, and takes its password.
  ASSERT_TRUE(tab_to("Unlock the keyring", "shift+Tab")) << json::write_compact(keys());
  keys_typed({"Return"});
  const std::string asked = wait_for_prompter();
  ASSERT_FALSE(asked.empty()) << "the keyring did not ask again";
  unlock_through(asked, [&] { return !replies_to("read_key").empty(); });
  ASSERT_FALSE(replies_to("read_key").empty()) << "no answer to the unlock";
  EXPECT_EQ(replies_to("read_key").back().at("reply").at("secret_status"), json::Value("vault"));
  EXPECT_TRUE(eventually([&] { return text_of(".composer-area .notice").empty(); }, 20s)) << text_of(".composer-area .notice");

  ASSERT_TRUE(send_from_composer(peer, "Hello"));
  EXPECT_TRUE(eventually([&] { return count_rows(data, "SELECT count(*) FROM messages WHERE role='assistant' AND status='completed'") == 1; }, 60s));
  EXPECT_EQ(peer.requests_for("/v1/responses").back().header("Authorization"), "Bearer " + key);
  screenshot("keyring-unlocked-answer");
  ::kill(keyring->pid(), SIGTERM);
}
