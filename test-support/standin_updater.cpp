/*
 * Serves a Unix socket from a background thread that takes one connection at a time: it reads a
 * length-prefixed JSON request, logs it, picks an answer and writes that back with its own length
 * prefix. A script set by the test gets the first say; otherwise the journal's single transaction
 * decides and is changed by stage, cancel and apply. The test's thread and the serving thread
 * share the script, journal, data directory and logs under one mutex, which is not recursive, so
 * no method calls another locking method while holding it.
 */
#include "test-support/standin_updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::test_support {

namespace {

// Loops because a stream socket may deliver fewer bytes than asked for. End of stream or an error
// before `size` bytes gives false; a size of 0 succeeds without reading.
bool read_exact(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL turns a client that has already hung up into a failed send, where SIGPIPE would end
// the test program. The rest of the reply is then dropped.
void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Most significant byte first, matching how serve() decodes the header: 300 becomes the bytes 0,
// 0, 1, 44.
std::string big_endian(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

StandinUpdater::StandinUpdater(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
  // A socket file left at this path would make bind fail with "address in use".
  std::filesystem::remove(path_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  // The strict bound keeps one byte of sun_path for the terminating zero, which the zeroed struct
  // supplies because copy() adds none.
  if (listener_ < 0 || text.size() >= sizeof address.sun_path) throw std::runtime_error("standin updater socket");
  text.copy(address.sun_path, text.size());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("standin updater listen");
  // Started last, once the socket listens and the stop pipe exists, since serve() polls both at
  // once.
  thread_ = std::thread([this] { serve(); });
}

StandinUpdater::~StandinUpdater() {
  const char stop = 's';
  (void)!::write(stop_pipe_[1], &stop, 1);
  // The byte in the pipe wakes poll, and joining before the closes keeps the thread from using
  // closed descriptors. After it, held_ can be read without the lock.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void StandinUpdater::serve() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a connection that is waiting at the same
    // moment.
    if (fds[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    char header[4];
    std::string frame;
    std::string body;
    if (read_exact(client, header, 4)) {
      // The casts through unsigned char keep bytes of 128 and above positive where char is signed.
      const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                                   (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                                   (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                                   std::uint32_t{static_cast<unsigned char>(header[3])};
      // An announced length above 1 MiB is taken as 0, so nothing of that size is allocated and
      // the logged frame is just the 4 header bytes. A body that ends early is logged the same
      // way.
      body.resize(length <= 1'048'576 ? length : 0);
      if (!read_exact(client, body.data(), body.size())) body.clear();
      frame = std::string(header, 4) + body;
    }
    std::string tag;
    json::Value request;
    // Anything but an object with a `request` object and a text `command` leaves the tag empty,
    // which the journal answers with UPDATER_PROTOCOL_INVALID.
    if (auto parsed = json::parse_value(body); parsed && parsed->is_object()) {
      if (const auto* inner = parsed->as_object().if_contains("request")) request = *inner;
      if (request.is_object())
        if (const auto* command = request.as_object().if_contains("command"); command && command->is_string())
          tag = std::string(command->as_string());
    }
    {
      // Each accepted connection adds one entry to both logs, even an unreadable one, so equal
      // indexes belong together. Logging comes before answering, so a client that has its reply
      // finds its request here.
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      commands_.push_back(tag);
    }
    const StandinAnswer reply = answer(tag, request);
    if (reply.silent) {
      std::lock_guard lock(mutex_);
      // The descriptor stays open until the destructor, so the client sees neither data nor end of
      // stream.
      held_.push_back(client);
      continue;
    }
    if (!reply.close) write_all(client, big_endian(reply.announced.value_or(reply.body.size())) + reply.body);
    ::close(client);
  }
}

StandinAnswer StandinUpdater::answer(const std::string& tag, const json::Value& request) {
  Script script;
  {
    // The script is copied under the lock and called without it, so it may itself call
    // set_journal() or journal() without deadlock.
    std::lock_guard lock(mutex_);
    script = script_;
  }
  if (script)
    if (auto scripted = script(tag, request)) return *scripted;
  std::lock_guard lock(mutex_);
  // A missing or non-text field reads as empty text.
  const auto text = [&](std::string_view key) {
    const auto* value = request.is_object() ? request.as_object().if_contains(key) : nullptr;
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  auto& journal = journal_;
  if (tag == "status") return {reply(journal)};
  if (tag == "probe") {
    // With no data directory set, any directory is accepted.
    if (!data_directory_.empty() && text("data_directory") != data_directory_)
      return {reply(std::nullopt, "UPDATE_DATA_DIRECTORY_UNSUPPORTED")};
    return {reply(journal)};
  }
  if (tag == "stage") {
    // A transaction in a terminal phase is replaced by the new one, unless
    // blocks_new_transaction() still objects to it.
    if (journal && (!updater::is_terminal_phase(*journal) || updater::blocks_new_transaction(journal)))
      return {reply(std::nullopt, "UPDATE_IN_PROGRESS")};
    // The new transaction stays in "downloading" until the test moves it on, for example with
    // set_phase("ready"); an apply before that gets UPDATE_NOT_READY.
    auto staged = transaction(new_uuid_v4(), "downloading", text("version"));
    staged.channel = text("channel");
    staged.total = 73400320;
    journal = staged;
    return {reply(journal)};
  }
  if (tag == "cancel" || tag == "apply") {
    if (!journal || journal->id != text("id")) return {reply(std::nullopt, "UPDATE_TRANSACTION_UNKNOWN")};
    if (tag == "cancel") {
      if (journal->phase != "downloading" && journal->phase != "ready")
        return {reply(std::nullopt, "UPDATE_CANNOT_CANCEL")};
      journal->phase = "cancelled";
    } else {
      if (journal->phase != "ready") return {reply(std::nullopt, "UPDATE_NOT_READY")};
      // As the updater's worker does: the chat coordination first, held at
      // once here, then the apply itself.
      if (journal->chat_held.value_or(false)) {
        // Reached by the second apply. The first only sets chat_held and leaves the phase at
        // "ready", so a cancel between the two is still accepted.
        journal->phase = "applying";
        journal->chat_held.reset();
      } else {
        journal->chat_held = true;
      }
    }
    return {reply(journal)};
  }
  if (tag == "reconcile_network") return {reply(std::nullopt)};
  return {reply(std::nullopt, "UPDATER_PROTOCOL_INVALID")};
}

void StandinUpdater::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::optional<updater::Transaction> StandinUpdater::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void StandinUpdater::set_journal(std::optional<updater::Transaction> transaction) {
  std::lock_guard lock(mutex_);
  journal_ = std::move(transaction);
}

void StandinUpdater::set_phase(const std::string& phase, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Without a transaction this does nothing. With one, leaving out the error clears an earlier
  // one.
  if (!journal_) return;
  journal_->phase = phase;
  journal_->error = std::move(error);
}

void StandinUpdater::set_data_directory(std::string path) {
  std::lock_guard lock(mutex_);
  data_directory_ = std::move(path);
}

std::vector<std::string> StandinUpdater::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::string> StandinUpdater::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::size_t StandinUpdater::count(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(commands_.begin(), commands_.end(), tag));
}

void StandinUpdater::clear_log() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  commands_.clear();
}

// All three keys are written every time, with null for what is absent. A script can pass another
// protocol number to try a client's handling of it.
std::string StandinUpdater::reply(const std::optional<updater::Transaction>& transaction,
                                  std::optional<std::string> error, std::uint32_t protocol) {
  json::Object body;
  body["protocol"] = protocol;
  body["transaction"] = transaction ? json::to_value(*transaction) : json::Value(nullptr);
  body["error"] = error ? json::Value(*error) : json::Value(nullptr);
  return json::write_compact(body);
}

updater::Transaction StandinUpdater::transaction(std::string id, std::string phase, std::string version) {
  updater::Transaction t;
  t.id = std::move(id);
  t.previous_version = "1.0.4";
  t.version = std::move(version);
  t.channel = "stable";
  t.phase = std::move(phase);
  t.created_at = 1760000000;
  t.updated_at = 1760000000;
  t.health_timeout_seconds = 120;
  return t;
}

}  // namespace tavrin::test_support
