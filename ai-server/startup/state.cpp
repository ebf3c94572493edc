#include "ai-server/startup/state.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <future>

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-core/startup/interrupted_operations.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/files/file_store.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/jobs/damaged_job_files.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/updates/updates.hpp"

namespace tavrin::server {

std::set<std::string> build_local_hosts() {
  std::set<std::string> hosts{"localhost", "127.0.0.1", "::1"};
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* value = std::getenv(name)) {
      if (auto lower = unicode_lower(value)) hosts.insert(*lower);
    }
  }
  // HOSTNAME is a shell variable that services do not inherit: the system's
  // own host name is the machine's name.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    if (auto lower = unicode_lower(name)) hosts.insert(*lower);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) hosts.insert(text);
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text)) hosts.insert(text);
      }
    }
    ::freeifaddrs(list);
  }
  return hosts;
}

bool apply_default_model_rule(Settings& settings, const std::vector<Offer>& installed) {
  if (settings.default_model) return false;
  const Offer* only = nullptr;
  for (const auto& offer : installed) {
    if (offer.kind != "model") continue;
    if (only) return false;
    only = &offer;
  }
  if (!only) return false;
  settings.default_model = only->id;
  ++settings.revision;
  return true;
}

namespace {

// `work` on a thread of its own when that pays, else (or where no thread can
// be had) when its result is taken: a thread costs a start about a
// millisecond, more than a small file takes to read.
template <typename Work>
auto beside(bool worth_a_thread, Work work) {
  const auto policy = worth_a_thread ? std::launch::async | std::launch::deferred : std::launch::deferred;
  return std::async(policy, std::move(work));
}

constexpr std::size_t entries_worth_a_thread = 8;

bool large_file(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && info.st_size >= 64 * 1024;
}

// Whether `folder` holds at least `count` entries.
bool holds_entries(const std::filesystem::path& folder, std::size_t count) {
  std::error_code error;
  std::size_t seen = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end && seen < count; it.increment(error))
    ++seen;
  return seen >= count;
}

// jobs.json as read beside the other files: its table, its bytes, and the
// writers' text where the file does not already hold it. Nothing is written
// or noted here; the start does both in its turn.
struct JobsFileReading {
  Result<JobTable> jobs;
  KeptJobRecords kept;
  std::string rewritten;
};

JobsFileReading read_jobs_file(const DataPaths& paths, std::uint64_t now) {
  JobsFileReading reading;
  reading.jobs = load_jobs(paths, now, &reading.kept);
  reading.rewritten = std::move(reading.kept.rewritten);
  return reading;
}

// Where the start leaves the job files: jobs.json written anew with the
// table as restored, the segments it read gone, and the journal going on in
// a new empty segment that the mark names. While jobs.json and the segments
// change there is no mark, so that a stop in between is never judged by one
// that says something else. On a disk too full for the table the start
// goes on from what it read, and the journal is folded, as restored here,
// once there is room.
struct SettledJobFiles {
  JournalStart start;
  std::optional<StartRestoration> unfolded;
  std::optional<ApiError> fold_failure;
};
Result<SettledJobFiles> settle_job_files(const std::filesystem::path& data_dir, const JobsFileReading& read,
                                         std::uint64_t records, std::uint64_t now) {
  const KeptJobRecords& kept = read.kept;
  SettledJobFiles settled;
  settled.start.segment = std::max(next_job_journal_segment(data_dir), kept.journal_through + 1);
  settled.start.last_line = kept.last_line;
  const bool live = open_job_journal_segment(data_dir, settled.start.segment).has_value();
  if (auto unmarked = write_job_journal_mark(data_dir, std::nullopt); !unmarked) return std::unexpected(unmarked.error());
  // A file that already holds the writers' text is checked for its mode alone.
  const std::string_view jobs_bytes = kept.file.bytes();
  if (auto saved = rewrite_state_bytes(data_dir, "jobs.json",
                                       read.rewritten.empty() ? jobs_bytes : std::string_view(read.rewritten), jobs_bytes);
      !saved) {
    if (saved.error().status != 507) return std::unexpected(saved.error());
    settled.unfolded = StartRestoration{kept.journal_through, now};
    settled.fold_failure = saved.error();
    return settled;
  }
  // The journal is in jobs.json now.
  if (auto removed = remove_job_journal(data_dir, kept.journal_through); !removed) return std::unexpected(removed.error());
  if (!live) return settled;
  const JobJournalMark mark{records, kept.last_line, std::nullopt, std::nullopt, settled.start.segment, kept.last_line};
  // Without a mark the next start reads the files as they are.
  if (write_job_journal_mark(data_dir, mark)) settled.start.mark = mark;
  return settled;
}

// What the start's check of cached capability knowledge needs first: the
// schema's validator, whose patterns RE2 compiles, and OpenSSL's first
// digest, which sets up its provider. Each is made once per process, here
// beside the state files rather than after them, when some knowledge is
// cached (a file in capabilities/).
std::future<void> prepare_capability_check(const std::filesystem::path& data_dir) {
  if (!holds_entries(data_dir / "capabilities", 1)) return {};
  return beside(true, [] {
    (void)capabilities::capability_set_validator();
    (void)sha256_hex({});
  });
}

}  // namespace

Result<AppState> load_app_state(std::shared_ptr<DataPaths> paths, UnixClock clock) {
  const std::uint64_t now = clock();
  // The largest files are read on threads of their own while this one reads
  // the rest. Each result is taken where its file was read before, so that
  // the first failure is still the one reported, and only then written.
  const std::filesystem::path& data_dir = paths->data_dir;
  const std::filesystem::path storage_root(paths->storage_copy().root);
  auto jobs_reading = beside(large_file(data_dir / "jobs.json"), [&] { return read_jobs_file(*paths, now); });
  auto history = beside(large_file(data_dir / resource_history_file),
                        [dir = data_dir, now] { return load_resource_history(dir, now); });
  auto installed_reading =
      beside(holds_entries(storage_root / "models", entries_worth_a_thread) ||
                 holds_entries(storage_root / "engines", entries_worth_a_thread),
             [&] { return load_installed_components(*paths); });
  const std::future<void> capability_check = prepare_capability_check(paths->data_dir);
  auto settings = load_settings(*paths);
  if (!settings) return std::unexpected(settings.error());
  auto security = load_security(*paths, random_token);
  if (!security) return std::unexpected(security.error());
  auto profiles = load_profiles(*paths);
  if (!profiles) return std::unexpected(profiles.error());
  auto installed = installed_reading.get();
  if (!installed) return std::unexpected(installed.error());
  if (apply_default_model_rule(*settings, *installed)) {
    if (auto saved = save_state_file(paths->data_dir, "settings.json", *settings); !saved)
      return std::unexpected(saved.error());
  }
  JobsFileReading read_jobs = jobs_reading.get();
  auto jobs = std::move(read_jobs.jobs);
  if (!jobs) return std::unexpected(jobs.error());
  // What could be read of a damaged file is in the table; the file is kept
  // beside itself, as it was found, before the start writes it anew.
  auto damaged_job_files = std::make_shared<const std::vector<DamagedJobFile>>(
      set_aside_damaged_job_files(data_dir, read_jobs.kept.damage, now, settings->diagnostic_logs));
  auto journal = settle_job_files(data_dir, read_jobs, jobs->size(), now);
  if (!journal) return std::unexpected(journal.error());
  read_jobs = {};  // a megabyte or more, not kept while the rest loads
  auto local_hosts = std::make_shared<const std::set<std::string>>(build_local_hosts());
  auto operations = noting_corrupt_file(load_state_file<OperationRegistry>(paths->data_dir, "operations.json"),
                                        paths->data_dir / "operations.json");
  if (!operations) return std::unexpected(operations.error());
  OperationRegistry registry;
  for (auto& [id, operation] : operations->value_or(OperationRegistry{}))
    registry.insert_or_assign(id, restore_interrupted_operation(std::move(operation), paths->storage_recovery));
  auto http_client = platform::HttpClient::create();
  if (!http_client) return std::unexpected(storage_unavailable_error());
  auto pending = read_pending_update(paths->data_dir);
  if (!pending) return std::unexpected(pending.error());
  auto files = load_file_store(paths->data_dir, clock);
  if (!files) return std::unexpected(files.error());

  AppState state;
  state.shared = std::make_shared<Locked<SharedData>>();
  SharedData& data = state.shared->value;
  data.settings.replace(std::move(*settings));
  data.security.replace(std::move(*security));
  data.profiles = std::move(*profiles);
  data.installed = std::move(*installed);
  data.jobs = std::move(*jobs);
  data.operations = std::move(registry);
  data.updating = *pending && (*pending)->maintenance;
  state.update_pending->store(pending->has_value());
  state.paths = std::move(paths);
  state.local_hosts = std::move(local_hosts);
  state.http_client = std::make_shared<const platform::HttpClient>(std::move(*http_client));
  state.telemetry->history.value = history.get();
  state.files = std::move(*files);
  state.clock = std::move(clock);
  state.damaged_job_files = std::move(damaged_job_files);
  begin_job_journal(state, journal->start);
  if (journal->unfolded) owe_job_fold(state, *journal->unfolded, *journal->fold_failure);
  if (capability_check.valid()) capability_check.wait();
  return state;
}

void stop_server_fatally(const AppState& state, std::string_view code) {
  {
    std::lock_guard lock(state.fatal_stop->mutex);
    if (!state.fatal_stop->code) state.fatal_stop->code = std::string(code);
  }
  // A copy: the token is a shared handle, and cancel is not const.
  platform::ShutdownToken token = state.shutdown;
  token.cancel();
}

std::optional<std::string> fatal_stop_code(const AppState& state) {
  std::lock_guard lock(state.fatal_stop->mutex);
  return state.fatal_stop->code;
}

Result<void> register_installed_component(AppState& state, const Offer& offer) {
  std::lock_guard lock(state.shared->mutex);
  SharedData& data = state.shared->value;
  // A reinstalled component replaces its old entry rather than standing twice.
  const auto same = std::find_if(data.installed.begin(), data.installed.end(),
                                 [&](const Offer& installed) { return installed.id == offer.id && installed.kind == offer.kind; });
  if (same != data.installed.end())
    *same = offer;
  else
    data.installed.push_back(offer);
  state.capability_wake->raise();
  Settings changed = *data.settings;
  if (apply_default_model_rule(changed, data.installed)) {
    if (auto saved = save_state_file(state.data_dir(), "settings.json", changed); !saved)
      return std::unexpected(saved.error());
    data.settings.replace(std::move(changed));
  }
  return {};
}

// ---------------------------------------------------------------- snapshots

std::size_t snapshot_lane() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t lane = next.fetch_add(1, std::memory_order_relaxed) % SnapshotCell<int>::lanes;
  return lane;
}

// ---------------------------------------------------------------- TLS state

FileIdentity FileIdentity::of(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

namespace {

// File times advance in steps (a clock tick, or a second or two on some
// file systems), and an inode freed by one rename may be handed to the next
// file: two writes within one step can leave the same identity behind. A
// reading of a file younger than this is therefore not trusted.
constexpr std::int64_t settle_seconds = 2;

bool settled(const FileIdentity& identity) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - identity.modified_seconds > settle_seconds;
}

const std::shared_ptr<const TlsState>& default_tls_state() {
  static const std::shared_ptr<const TlsState> state = std::make_shared<const TlsState>();
  return state;
}

}  // namespace

std::shared_ptr<const TlsStateCache::Reading> TlsStateCache::look(const std::filesystem::path& data_dir) const {
  const std::shared_ptr<const Reading> last = last_.load();
  const bool same_dir = last && last->data_dir == data_dir.native();
  const std::string file = same_dir ? last->file : (data_dir / tls_state_path).native();
  const auto keep = [&](std::optional<FileIdentity> identity, bool settled, Result<std::shared_ptr<const TlsState>> state) {
    auto reading = std::make_shared<const Reading>(Reading{data_dir.native(), file, identity, settled, std::move(state)});
    last_.store(reading);
    return reading;
  };

  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR)
      return keep(std::nullopt, false, std::unexpected(storage_io_error(std::error_code(error, std::generic_category()))));
    // Missing before too: a settled reading without identity.
    if (same_dir && !last->identity && last->settled) return last;
    return keep(std::nullopt, true, default_tls_state());
  }
  const FileIdentity identity = FileIdentity::of(info);
  if (same_dir && last->settled && last->identity == identity) return last;

  // A file replaced between the stat and the read is kept under the older
  // identity, which the next look finds changed.
  auto loaded = noting_corrupt_file(load_state_file<TlsState>(data_dir, tls_state_path), data_dir / tls_state_path);
  if (!loaded) return keep(std::nullopt, false, std::unexpected(loaded.error()));
  if (!*loaded) return keep(std::nullopt, true, default_tls_state());
  // While the file is too young to be trusted every look reads it; the
  // reading is replaced only when what was read differs or has now settled.
  const bool now_settled = settled(identity);
  if (same_dir && last->identity == identity && last->state && **last->state == **loaded && !now_settled) return last;
  return keep(identity, now_settled, std::make_shared<const TlsState>(std::move(**loaded)));
}

Result<std::shared_ptr<const TlsState>> TlsStateCache::read(const std::filesystem::path& data_dir) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(update_);
  auto reading = look(data_dir);
  next_look_.store((now + period_).time_since_epoch().count(), std::memory_order_relaxed);
  return reading->state;
}

Result<std::shared_ptr<const TlsState>> TlsStateCache::current(const std::filesystem::path& data_dir) const {
  std::shared_ptr<const Reading> last = last_.load();
  const auto now = std::chrono::steady_clock::now();
  const bool known = last && last->data_dir == data_dir.native();
  const auto due = [&] { return now.time_since_epoch().count() >= next_look_.load(std::memory_order_relaxed); };
  if (known && !due()) return last->state;
  // Due: one request looks, and the others meanwhile go on with the reading
  // they have. Only a first reading is waited for.
  std::unique_lock lock(update_, std::defer_lock);
  if (!known) lock.lock();
  else if (!lock.try_lock()) return last->state;
  // Another request may have looked meanwhile.
  last = last_.load();
  if (last && last->data_dir == data_dir.native() && !due()) return last->state;
  last = look(data_dir);
  next_look_.store((now + period_).time_since_epoch().count(), std::memory_order_relaxed);
  return last->state;
}

void TlsStateCache::saved(const std::filesystem::path& data_dir, const TlsState& state) const {
  std::string file = (data_dir / tls_state_path).native();
  auto written = std::make_shared<const TlsState>(state);
  std::lock_guard lock(update_);
  struct stat info {};
  std::optional<FileIdentity> identity;
  if (::stat(file.c_str(), &info) == 0) identity = FileIdentity::of(info);
  // Just written, so not settled: the next look reads the file again.
  last_.store(std::make_shared<const Reading>(Reading{data_dir.native(), std::move(file), identity, false, std::move(written)}));
}

}  // namespace tavrin::server
