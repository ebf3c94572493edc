/*
 * Runs the chat window: prepares the embedded page and its policy, starts the backend on a pool of
 * threads, and joins the two through a web view. A page command arrives in on_message, runs as a
 * coroutine on the pool, and its outcome returns to the main loop, where reply runs it as a script
 * in the page. Events from the backend, the update watcher and drag handling take the same last
 * step through emit. Window and view are touched on the main loop, so work from other threads goes
 * through run_on_main. The order is set_up in the first activation, the loop, then shut_down
 * before the shell is destroyed.
 */
#include "ai-chat/main/window/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai-chat/main/command_bridge.hpp"
#include "ai-chat/main/front_end_assets.hpp"
#include "ai-chat/main/window/bridge_script.hpp"
#include "ai-chat/main/window/window_size.hpp"
#include "embedded/chat_front_end.hpp"

namespace tavrin::chat {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr const char* application_id = "com.tavrin.AIChat";
constexpr const char* scheme = "tavrin";
constexpr std::string_view page_origin = "tavrin://app/";
constexpr int startup_failed_status = 101;

// The precision argument bounds the print, because a string_view need not end in a null byte.
void fail_start(std::string_view reason) {
  std::fprintf(stderr, "AI_CHAT_STARTUP_FAILED %.*s\n", static_cast<int>(reason.size()), reason.data());
}

// The page's address for a start that could not open the history: the code and the database's path.
std::string startup_failure_query(const std::string& code, const fs::path& data_directory) {
  // With an error code, fs::absolute reports failure by an empty path instead of throwing, so the
  // failure page can still be built.
  std::error_code ignored;
  const fs::path absolute = fs::absolute(data_directory, ignored).lexically_normal();
  const std::string file = (absolute / "history.sqlite3").string();
  // With no reserved characters allowed through, slashes are escaped as well: /tmp/a
  // b/history.sqlite3 becomes %2Ftmp%2Fa%20b%2Fhistory.sqlite3. An & or = in a directory name
  // therefore cannot split the query.
  gchar* escaped_code = g_uri_escape_string(code.c_str(), nullptr, FALSE);
  gchar* escaped_file = g_uri_escape_string(file.c_str(), nullptr, FALSE);
  std::string query = std::string("?startup_failure=") + escaped_code + "&file=" + escaped_file;
  g_free(escaped_code);
  g_free(escaped_file);
  return query;
}

// Runs `work` on the GTK main loop, from any thread.
void run_on_main(std::function<void()> work) {
  // The work moves to the heap because it may run after this call has returned; the destroy
  // callback below deletes it once GLib is done with it. Called on the thread that is running the
  // main loop, GLib runs the work at once, before returning; from another thread, while the loop
  // runs, it is queued.
  auto* task = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run per call: any other value would make GLib call the same work again.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the shell is built with, prepared before the loop starts.
struct ShellContext {
  const platform::EmbeddedFiles* files = nullptr;
  std::string policy;
};

// The context is built on a thread of its own with an 8 MiB stack.
std::optional<ShellContext> prepare_context() {
  // Carries the result out of the thread. It lives on this function's stack, which holds because
  // the thread is joined before the function returns.
  struct Job {
    ShellContext context;
  } job;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes.
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  // Captures nothing, so that it converts to the plain function pointer pthread_create takes; the
  // job comes in through the argument.
  auto body = [](void* data) -> void* {
    auto* work = static_cast<Job*>(data);
    work->context.files = &embedded::chat_front_end();
    // Worked out once from the embedded files; serve then sends this same text with each file it
    // delivers.
    work->context.policy = content_security_policy(*work->context.files);
    return nullptr;
  };
  const int started = pthread_create(&thread, &attributes, body, &job);
  pthread_attr_destroy(&attributes);
  // The join is reached only if the thread started, and it also makes the thread's writes to job
  // visible here.
  if (started != 0 || pthread_join(thread, nullptr) != 0) return std::nullopt;
  return job.context;
}

// Owns the window, the thread pool and the update watcher, and is the ShellPort through which the
// backend side reaches the desktop. Signal handlers, queued tasks and threads hold it as a bare
// pointer, so it has to outlive the main loop and the threads; run_chat_window sees to both.
class GtkShell final : public ShellPort {
 public:
  GtkShell(GtkApplication* app, ShellContext context, WindowAdjustment adjust)
      : app_(app), context_(std::move(context)), adjust_(std::move(adjust)) {}

  void pick_files(FileDialogRequest request, FileDialogDone done) override {
    // Request and callback are moved into the task, since the caller's copies may be gone when the
    // dialog opens.
    run_on_main([this, request = std::move(request), done = std::move(done)] { show_dialog(request, done); });
  }
  bool open_link(const std::string& url) override {
    GError* error = nullptr;
    // Unlike its neighbours this runs on the calling thread, because the caller wants the result
    // back directly.
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return opened;
  }
  void present_main() override {
    run_on_main([this] {
      // Tested inside the task, on the main loop, where create_window sets the field. Before that,
      // the request is dropped.
      if (!window_) return;
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }
  void exit_app() override {
    run_on_main([this] { g_application_quit(G_APPLICATION(app_)); });
  }
  void emit(std::string_view event, const json::Value& payload) override {
    // JSON text serves as script literals here, so quotes in a name or payload are escaped by the
    // writer. The call reads like window.__tavrinEmit("chat:event",{...}). It is built before the
    // hop to the main loop, so the payload need not outlive emit.
    std::string script = "window.__tavrinEmit(" + json::write_compact(json::Value(std::string(event))) + "," +
                         json::write_compact(payload) + ")";
    run_on_main([this, script = std::move(script)] {
      // An event that comes before the view exists is dropped, not kept for later.
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Set-up in the first activation; an error text ends the start.
  std::optional<std::string> set_up(const fs::path& data_directory);
  // Open while a window shows a failed start.
  bool has_window() const { return window_ != nullptr; }
  void present_or_nothing() {
    if (window_) present_main();
  }
  void shut_down();

 private:
  void show_dialog(const FileDialogRequest& request, const FileDialogDone& done);
  // `query` follows the page's address: empty, or the start failure the page shows.
  void create_window(const fs::path& data_directory, const std::string& query);
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  // Main thread only.
  void reply(const std::string& call, bool ok, const std::string& text);
  void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer self);

  GtkApplication* app_;
  ShellContext context_;
  WindowAdjustment adjust_;
  // Null until create_window. A failed start may leave both pointers null or may set them for the
  // failure page, so a window does not imply that state_ exists.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  asio::io_context io_;
  // Keeps io_.run() from returning while there is nothing to do; without it the pool's threads
  // would end at the first idle moment.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  // Empty until the backend has opened, and on_message and on_delete read that as "not ready".
  // Running commands hold their own reference.
  std::shared_ptr<ManagedState> state_;
  // Taken in set_up before the page can send anything, and given up in on_map.
  platform::AsyncMutex::Guard start_hold_;
  // Set on the main thread and read by the watcher's thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

// Goes from what can fail cheaply to what starts threads: the installation directory, update
// coordination, the pool, the backend, the watcher and last the window. A returned text means
// failure, and shut_down copes with whichever steps were reached.
std::optional<std::string> GtkShell::set_up(const fs::path& data_directory) {
  std::error_code error;
  // On Linux this link names the running executable, so the installation is found whatever the
  // working directory or argv[0] is.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return error.message();
  const fs::path installation = executable.parent_path();
  if (installation.empty()) return std::string("INVALID_INSTALLATION");
  // Two outcomes are not errors: a coordination object, or success with an empty one. With the
  // empty one no watcher is started further down.
  auto coordination = open_update_coordination(installation);
  if (!coordination) return "UPDATE_COORDINATION_UNAVAILABLE " + coordination.error().message();

  // The guard must exist before the threads start, or run() could find no work and return at once.
  work_.emplace(io_.get_executor());
  // Between 2 and 8 threads: 4 hardware threads give 4, 32 give 8, and 0, which the library
  // reports when it cannot tell, gives 2.
  for (unsigned i = 0; i < std::max(2u, std::min(8u, std::thread::hardware_concurrency())); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
  // May be called from the pool's threads, since emit does its own hop to the main loop.
  auto events = [this](const json::Value& event) { emit("chat:event", event); };
  auto created = open_backend(io_.get_executor(), data_directory, events);
  if (!created) {
    // The history cannot be opened: a window says so and where the file is, and the file stays as
    // it is. Another instance holding it has a window of its own.
    const std::string& code = created.error().code;
    // For CHAT_ALREADY_RUNNING no window is made, so the activation handler quits the program. For
    // other codes the window stays open with state_ empty: commands are refused and closing is not
    // questioned.
    if (code != "CHAT_ALREADY_RUNNING") create_window(data_directory, startup_failure_query(code, data_directory));
    return code;
  }

  state_ = std::make_shared<ManagedState>();
  state_->backend = *created;
  // Must come before create_window, so that no command from the page can get ahead of the hold.
  start_hold_ = hold_commands(*state_);
  state_->coordination = *coordination;
  state_->shell = this;
  if (adjust_.close_limits) state_->close_limits = *adjust_.close_limits;

  if (state_->coordination) {
    // The watcher's hooks look at the state through a weak pointer, so they do not prolong its
    // life; once it is gone the front end counts as not ready.
    std::weak_ptr<ManagedState> weak = state_;
    UpdateWatcherHooks hooks{
        [weak] {
          auto state = weak.lock();
          return state && state->front_end_ready.load();
        },
        [this] {
          // Once shutdown has begun, a request no longer reaches the page or raises the window.
          if (stopping_.load()) return;
          emit("chat:update-requested", json::Object());
          present_main();
        },
        [this] {
          if (!stopping_.load()) emit("chat:update-finished", json::Object());
        },
        [this] {
          // Sleeping first and testing afterwards means a stop that comes during the sleep is seen
          // as soon as it ends. The join in shut_down may have to wait that long.
          std::this_thread::sleep_for(update_probe_interval);
          return !stopping_.load();
        },
    };
    // Runs for the life of the window; shut_down ends it before the shell goes.
    watcher_ = std::thread([coordination = state_->coordination, hooks] { watch_update_requests(*coordination, hooks); });
  }
  create_window(data_directory, "");
  return std::nullopt;
}

// Called on the main thread after the loop has ended. The flag goes first, because the watcher is
// joined next and leaves its wait hook on it. Then the pool is told to stop and is joined, so that
// no thread still uses the shell when it is destroyed. After an early failure each step finds
// nothing to do: no watcher, no guard, no threads.
void GtkShell::shut_down() {
  stopping_.store(true);
  if (watcher_.joinable()) watcher_.join();
  work_.reset();
  // Resetting the guard alone would let run() finish all outstanding work first; stop makes the
  // threads return without waiting for it.
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

// Builds from the inside out: storage and web context, message channel and script, view, then
// window. Each object made with a _new call is released here once its user has taken its own
// reference; the view and window are left to GTK.
void GtkShell::create_window(const fs::path& data_directory, const std::string& query) {
  const fs::path webview = data_directory / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", webview.c_str(), "base-cache-directory", (webview / "cache").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(web), WEBKIT_COOKIE_POLICY_ACCEPT_NEVER);
  // The shell is passed without a destroy callback, so WebKit does not own it.
  webkit_web_context_register_uri_scheme(web, scheme, &GtkShell::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Registered as secure, the scheme is treated like https for features and content checks that
  // demand a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // This name is what makes window.webkit.messageHandlers.chat exist; the bridge script looks it
  // up as soon as it runs.
  webkit_user_content_manager_register_script_message_handler(content, "chat");
  g_signal_connect(content, "script-message-received::chat", G_CALLBACK(&GtkShell::on_message), this);
  // Top frame only, so a nested frame gets no bridge object, and at document start, so the page's
  // own scripts already find it. The std::string supplies the null terminator that a string_view
  // does not promise.
  WebKitUserScript* script = webkit_user_script_new(std::string(bridge_script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Context and content manager are set at construction, because WebKit does not let them be
  // changed on an existing view.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(web);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkShell::on_permission), this);

  // Dropped files reach the page as paths, not as the web view's own drop.
  static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  // With no default behaviours GTK answers nothing by itself: on_drag_motion must give the status,
  // on_drag_drop must ask for the data, and on_drag_data must finish the drag.
  gtk_drag_dest_set(GTK_WIDGET(view_), static_cast<GtkDestDefaults>(0), &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), this);

  GtkWidget* window = gtk_application_window_new(app_);
  window_ = GTK_WINDOW(window);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(window_, "Tavrin AI Chat");
  // Whole on the screen it opens on: a 1280 × 800 screen takes less than the preferred height.
  GdkRectangle area{0, 0, preferred_window_size.width + 40, preferred_window_size.height + 80};
  if (GdkDisplay* display = gdk_display_get_default()) {
    // Some display systems, Wayland among them, name no primary monitor; then the first one is
    // taken. With no monitor at all the area keeps its starting 1220 × 900, which yields exactly
    // the preferred 1180 × 820.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
  }
  // For a work area of 1280 × 773 this gives 1180 × 693: the width is capped at the preferred
  // size, the height is 773 less 80.
  const WindowSize size = default_window_size(area.width, area.height);
  gtk_window_set_default_size(window_, size.width, size.height);
  // Narrow enough for a phone's screen of 390 px: the page lays the sidebar over the conversation there.
  GdkGeometry minimum{};
  minimum.min_width = minimum_window_size.width;
  minimum.min_height = minimum_window_size.height;
  gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  g_signal_connect(window, "map-event", G_CALLBACK(&GtkShell::on_map), this);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, (std::string(page_origin) + "index.html" + query).c_str());
  gtk_widget_show_all(window);
  // The evaluator holds the shell's bare pointer, so it must not be used after run_chat_window
  // returns. It goes through run_on_main because evaluate touches the view.
  if (adjust_.inspect_page) adjust_.inspect_page([this](std::string script, std::function<void(std::optional<std::string>)> done) {
    run_on_main([this, script = std::move(script), done = std::move(done)] { evaluate(script, done); });
  });
}

void GtkShell::evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  // Called on the main loop when the script has ended. The unique_ptr takes back the callback
  // allocated below, so it is freed on both the failing and the succeeding path.
  auto finished = [](GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // No value means the script threw or could not run. A script that yields undefined does have a
    // value and arrives as the text "undefined".
    if (!value) {
      if (error) g_error_free(error);
      (*done)(std::nullopt);
      return;
    }
    gchar* text = jsc_value_to_string(value);
    (*done)(std::string(text ? text : ""));
    g_free(text);
    g_object_unref(value);
  };
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, finished, new Done(std::move(done)));
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The path comes without the query, so index.html is found with or without a startup_failure
  // part. An absent path is looked up as empty text.
  const auto* file = find_front_end_asset(*shell->context_.files, path ? path : "");
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The table lives for the whole process: the stream borrows it.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  // Cuts the parameters off: "text/html; charset=utf-8" becomes "text/html". With no semicolon
  // find gives npos and the whole text stays. The full value goes into the header below.
  const std::string mime(file->content_type.substr(0, file->content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", shell->context_.policy.c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(file->content_type).c_str());
  // The response takes over the headers, which is why they are not released with the response and
  // stream below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The message's value belongs to WebKit's own script context, which WebKit drops on its own
  // schedule: it is read here and nothing of it is kept.
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // The bridge posts JSON as one string, so a message of another type is left unread and falls out
  // at the id test.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::optional<json::Value> envelope;
  if (text) {
    if (auto parsed = json::parse_value(std::string_view(text))) envelope = std::move(*parsed);
  }
  g_free(text);
  const json::Object* fields = envelope ? envelope->if_object() : nullptr;
  const json::Value* id = fields ? fields->if_contains("id") : nullptr;
  if (!id || (!id->is_uint64() && !id->is_int64())) return;  // not the bridge's message: nobody waits
  // The id is known to be an integer here, so its text is digits with perhaps a sign, and reply
  // can put it into a script unquoted.
  const std::string call = json::write_compact(*id);
  const json::Value* request = fields->if_contains("request");
  // JSON.stringify leaves out an undefined member, so an invoke without arguments arrives as
  // {"id":1} and gets the second text. A request made in a failed-start window gets the first.
  if (!request || !shell->state_) {
    shell->reply(call, false, request ? "the window is not ready" : "chat_command needs a JSON request");
    return;
  }
  // The completion handler captures this copy, so the state that chat_command works on by
  // reference lasts until the command has finished.
  auto state = shell->state_;
  std::optional<json::Value> observed;
  // The request is copied only when an observer wants it, since the parsed envelope ends with this
  // function.
  if (shell->adjust_.observe_command) observed = *request;
  asio::co_spawn(shell->io_, chat_command(*state, *request),
                 [shell, call, state, observed = std::move(observed)](std::exception_ptr failure,
                                                                     ChatResult<json::Value> result) {
                   // An exception becomes an ordinary failure, so the page's promise is rejected
                   // instead of staying open.
                   if (failure) result = chat_failure("LOCAL_OPERATION_FAILED");
                   std::string text = result ? json::write_compact(*result)
                                             : json::write_compact(chat_error_json(result.error()));
                   // This part still runs on the pool, so large results are serialized off the
                   // main loop. Captures are set in order: ok is read before result is moved away.
                   run_on_main([shell, call, ok = result.has_value(), text = std::move(text), result = std::move(result),
                                observed = std::move(observed)] {
                     if (observed) shell->adjust_.observe_command(*observed, result);
                     shell->reply(call, ok, text);
                   });
                 });
}

// A reply reaches the page the way events do: a script of plain text, run in whatever page is
// there now. A page loaded since knows no such call and drops it.
void GtkShell::reply(const std::string& call, bool ok, const std::string& text) {
  // The text is written as a JSON string, so the JSON inside is quoted a second time, as in
  // window.__tavrinReply(7,true,"{\"active\":true}"). The page parses it back, and plain words
  // that are not JSON reach the caller as they are.
  const std::string script = "window.__tavrinReply(" + call + "," + (ok ? "true" : "false") + "," +
                             json::write_compact(json::Value(text)) + ")";
  if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's
// default handling.
gboolean GtkShell::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page may move within its own origin, so index.html with a query loads, while an https
    // address is ignored and the page stays where it is.
    if (!uri || !std::string_view(uri).starts_with(page_origin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkShell::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Without a state the window shows a failed start, and there is nothing to ask before it closes.
  if (!shell->state_) return FALSE;
  // The signal's sense is reversed: TRUE keeps the window open, so permission to close has to
  // become FALSE.
  return on_close_requested(*shell->state_) ? FALSE : TRUE;
}

// The window shows: now the remembered key may be read, and the page's commands go on after it.
gboolean GtkShell::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // In a failed-start window the hold was never taken, so this test also keeps the empty state_
  // from being dereferenced.
  if (shell->start_hold_) {
    auto reading = read_start_key(*shell->state_, std::move(shell->start_hold_));
    asio::co_spawn(shell->io_, std::move(reading), asio::detached);
  }
  return FALSE;
}

gboolean GtkShell::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self) {
  // Without this answer the drag source would show that nothing can be dropped here.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  static_cast<GtkShell*>(self)->emit("shell:drag-drop", json::Object{{"type", "over"}});
  return TRUE;
}

void GtkShell::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self) {
  static_cast<GtkShell*>(self)->emit("shell:drag-drop", json::Object{{"type", "leave"}});
  // Ends the signal before the web view's built-in handler runs. The motion and drop handlers get
  // the same effect by returning TRUE, but this signal has no return value. GTK also sends a leave
  // just before a drop, so the page sees "leave" and then "drop".
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean GtkShell::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  // Only asks for the data; it arrives later in on_drag_data, which finishes the drag.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkShell::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                            guint time, gpointer self) {
  json::Array paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  // The FALSE says that the source must not delete what was dragged: this is a copy.
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  static_cast<GtkShell*>(self)->emit("shell:drag-drop", json::Object{{"type", "drop"}, {"paths", std::move(paths)}});
}

void GtkShell::show_dialog(const FileDialogRequest& request, const FileDialogDone& done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                             nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filter_name.c_str());
  for (const auto& extension : request.extensions) {
    // Patterns match by case, so "pdf" is added as both *.pdf and *.PDF; a mixed form such as
    // *.Pdf is not covered. An extension without lower-case letters is added once.
    std::string upper = extension;
    for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    if (upper != extension) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  // The dialog answers after this function has returned, when the task that holds done is already
  // gone, so the response handler gets a copy of its own and deletes it.
  auto* pending = new FileDialogDone(done);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<FileDialogDone> finish(static_cast<FileDialogDone*>(data));
                     // Stays empty on cancel or close, which lets the receiver tell "no answer"
                     // from a list of files.
                     std::optional<std::vector<fs::path>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       // The caller owns both the list and its strings, so each name is freed once
                       // copied and the list after them.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                       for (GSList* item = files; item; item = item->next) {
                         chosen->emplace_back(static_cast<char*>(item->data));
                         g_free(item->data);
                       }
                       g_slist_free(files);
                     }
                     g_object_unref(native);
                     (*finish)(std::move(chosen));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// What the activation handler and run_chat_window share: the handler fills in failure, which is
// read after the loop has ended.
struct Launch {
  fs::path data_directory;
  std::unique_ptr<GtkShell> shell;
  std::optional<std::string> failure;
};

}  // namespace

int run_chat_window(const fs::path& data_directory, WindowAdjustment adjust) {
  auto context = prepare_context();
  if (!context) {
    std::fputs("AI_CHAT_CONTEXT_FAILED\n", stderr);
    return startup_failed_status;
  }
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the reason
  // can be printed.
  if (!gtk_init_check(nullptr, nullptr)) {
    fail_start("DISPLAY_UNAVAILABLE");
    return startup_failed_status;
  }
  GtkApplication* app = gtk_application_new(application_id, G_APPLICATION_DEFAULT_FLAGS);
  Launch launch{data_directory, std::make_unique<GtkShell>(app, std::move(*context), std::move(adjust)), std::nullopt};
  bool started = false;
  // A signal handler takes a single pointer, so this bundles two. It can live on the stack because
  // g_application_run does not return before the loop is over.
  struct Activation {
    Launch* launch;
    bool* started;
  } activation{&launch, &started};
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* application, gpointer data) {
                     auto* active = static_cast<Activation*>(data);
                     // A later activation is a second start of the program: show the window.
                     if (*active->started) {
                       active->launch->shell->present_or_nothing();
                       return;
                     }
                     *active->started = true;
                     // The failure is only stored here; it is printed after the loop, so with a
                     // failure page that happens once the user has closed it.
                     active->launch->failure = active->launch->shell->set_up(active->launch->data_directory);
                     // A window that shows the failure ends the program when it is closed.
                     if (active->launch->failure && !active->launch->shell->has_window()) g_application_quit(application);
                   }),
                   &activation);
  // No arguments are passed on, since chat_main has already parsed them. In a second process this
  // call forwards the activation to the first and returns, without set_up having run there.
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  // Comes before launch goes out of scope, because destroying a std::thread that is still joinable
  // ends the process.
  launch.shell->shut_down();
  g_object_unref(app);
  // A failed start gives 101 even if its window was closed normally and the loop returned 0.
  if (launch.failure) {
    fail_start(*launch.failure);
    return startup_failed_status;
  }
  return status;
}

}  // namespace tavrin::chat
