/*
 * Downloads a file into a part file that survives failed attempts, so that a later attempt asks
 * just for the missing rest. The coroutine at the end runs one PartDownload per attempt on the
 * blocking pool and decides whether to wait and try again. Within an attempt, the answer's head is
 * judged before the file is opened, and the pieces are then checked and written one by one. The
 * attempts share nothing but the part file, whose length is the resume point. Progress reports run
 * through all of it and also end the work when they fail.
 */
#include "ai-server/catalog/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "ai-core/web_address.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-server/catalog/outbound_fetch.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

using platform::last_error;

// Five redirections are followed, which makes six requests at most; a sixth redirection fails the
// download.
constexpr int max_redirects = 5;
// How often a wait between attempts looks at a cancellation and a stop.
constexpr std::chrono::milliseconds wait_step{250};

ApiError download_failed() { return api_error_unavailable("DOWNLOAD_FAILED"); }

ApiError invalid_range(DownloadProfile profile) {
  return api_error_with_status(profile == DownloadProfile::package ? 503 : 400, "INVALID_DOWNLOAD_RANGE");
}

ApiError overlong(DownloadProfile profile) {
  return api_error_bad_request(profile == DownloadProfile::package ? "DOWNLOAD_TOO_LARGE" : "INTEGRITY_FAILED");
}

// Accepts tabs and printable ASCII, so a header value with control or non-ASCII bytes is refused
// before it is compared.
bool is_header_text(std::string_view value) {
  for (const unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// write() may take less than it was given, so the rest is offered again until nothing is left; a
// call interrupted by a signal is repeated.
Result<void> write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage_io_error(last_error()));
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Steps before any request: what lies at the path, and the resume point.
Result<std::uint64_t> resume_offset(const DownloadRequest& request) {
  struct stat info {};
  // lstat() looks at the link itself, so a symbolic link is refused even when its target is
  // missing.
  if (::lstat(request.file.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return fail(400, "INVALID_PATH");
    if (request.profile == DownloadProfile::artifact && S_ISDIR(info.st_mode)) return fail(400, "INVALID_PATH");
  }
  if (::stat(request.file.c_str(), &info) != 0) return 0;
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // A shorter file is taken as the beginning of the wanted one, while a longer one cannot be. With
  // 100 bytes expected, 40 held resumes at 40, 100 counts as complete, and 101 is deleted and
  // starts again at 0.
  if (length <= request.expected_bytes) return length;
  if (::unlink(request.file.c_str()) != 0) return std::unexpected(storage_io_error(last_error()));
  return 0;
}

// One attempt's end: the bytes held, or why not and whether another attempt
// may mend it (after `wait`, when the answer named one), with the status of
// the answer that was the failure.
struct Attempt {
  // An attempt built from an error alone leaves `retryable` false, so failures before a request
  // and in following a redirection are final.
  Result<std::uint64_t> outcome;
  bool retryable = false;
  std::optional<std::chrono::seconds> wait;
  std::optional<unsigned> failed_status;
};

// An artifact is one part of a larger operation: with a base of 1000 and 40 bytes held it shows
// 1040, where a package shows 40.
std::uint64_t shown_progress(const DownloadRequest& request, std::uint64_t held) {
  return request.profile == DownloadProfile::package ? held : request.progress_base + held;
}

// Good for a single attempt. The callbacks leave their findings in the members, and fetch() and
// run() read them once the stream has ended.
class PartDownload {
 public:
  PartDownload(AppState state, DownloadRequest request) : state_(std::move(state)), request_(std::move(request)) {}

  Attempt run() {
    auto start = resume_offset(request_);
    if (!start) return {std::unexpected(start.error())};
    offset_ = *start;
    // What is kept shows at once, before the source answers.
    if (offset_ > 0)
      if (auto reported = advance_operation_progress(state_, request_.operation_id, "downloading",
                                                     shown_progress(request_, offset_));
          !reported)
        return {std::unexpected(reported.error())};
    // Complete by length, so no request is made. The content is not checked here.
    if (offset_ == request_.expected_bytes) return {offset_};
    // Kept apart from `offset_`, which judge() sets to 0 when the answer starts from the
    // beginning.
    const std::uint64_t asked = offset_;
    DownloadRoute route{request_.url, request_.headers, request_.redirect, request_.refusal};
    for (int hop = 0;; ++hop) {
      auto fetched = fetch(route, asked);
      if (!fetched || !moved_to_) return {std::move(fetched), retryable_, wait_, failed_status_};
      if (hop >= max_redirects) return {std::unexpected(download_failed())};
      // A relative address is resolved against the route that gave this answer, not against the
      // first one.
      const auto from = parse_web_address(route.url);
      const auto to = from ? resolve_web_address(*from, *moved_to_) : std::nullopt;
      if (!to) return {std::unexpected(download_failed())};
      // Set whenever this line is reached, since judge() records a redirection only if the request
      // has this function.
      auto next = request_.redirect(serialize_web_address(*to));
      if (!next) return {std::unexpected(next.error())};
      route = std::move(*next);
      // Left set, it would make the next answer look like another redirection.
      moved_to_.reset();
      head_seen_ = false;
    }
  }

 private:
  // One request along the route; `moved_to_` set when it answered with a
  // redirection the source follows.
  Result<std::uint64_t> fetch(const DownloadRoute& route, std::uint64_t asked) {
    platform::HttpStreamRequest stream;
    stream.url = route.url;
    stream.headers = route.headers;
    // Asks from the first missing byte to the end, such as "bytes=40-" with 40 bytes held; a fresh
    // download sends no range.
    if (asked > 0) stream.headers.emplace_back("Range", "bytes=" + std::to_string(asked) + "-");
    stream.idle_limit = request_.limits.idle;
    // A stop of the server ends a transfer that waits for its next piece.
    stream.abandon = std::make_shared<std::atomic<bool>>(false);
    // The callback shares ownership of the flag, and it is removed as soon as the stream has
    // ended, so these callbacks do not pile up over the hops.
    const auto watch = state_.shutdown.on_cancel([abandon = stream.abandon] { abandon->store(true); });
    stream.on_head = [&](const platform::HttpClientHead& head) { return judge(head, asked, route); };
    stream.on_piece = [&](std::string_view piece) { return take(piece); };
    const auto outcome = state_.http_client->stream(stream);
    state_.shutdown.remove(watch);

    // A callback that ended the stream has left its reason in `failure_` or `moved_to_`. Both are
    // read before the stream's own outcome, or a deliberate refusal could pass for a cut
    // connection and be tried again.
    if (failure_) return std::unexpected(*failure_);
    if (moved_to_) return offset_;
    if (!outcome) {
      if (state_.shutdown.cancelled()) return std::unexpected(api_error_unavailable("SERVER_STOPPING"));
      // A cut, a stall or no answer: what came stays, and the next attempt asks for the rest.
      retryable_ = true;
      // A timeout has its own code only after a head has arrived; without one the source counts as
      // not having answered.
      if (head_seen_ && outcome.error() == platform::HttpClientError::timed_out)
        return std::unexpected(api_error_unavailable("DOWNLOAD_TIMEOUT"));
      return std::unexpected(download_failed());
    }
    if (file_.get() < 0) return std::unexpected(download_failed());
    // Success is reported only once the bytes have been flushed to storage. A failure here is
    // final, as `retryable_` stays false.
    if (::fsync(file_.get()) != 0) return std::unexpected(storage_io_error(last_error()));
    file_.reset();
    return offset_;
  }

  // Decides on the head whether the body is wanted; false ends the transfer. The order matters:
  // redirections come first, then the source's own refusals, then passing failures, and the range
  // last. A 503 to a resumed request is thus tried again and not reported as an invalid range.
  bool judge(const platform::HttpClientHead& head, std::uint64_t asked, const DownloadRoute& route) {
    head_seen_ = true;
    if (head.status >= 300 && head.status <= 399 && request_.redirect) {
      if (const auto location = head.header("location")) {
        moved_to_ = std::string(*location);
        return false;
      }
    }
    if (route.refusal)
      if (auto refused = route.refusal(head)) {
        // A rate limit is waited out when it asks for little enough.
        if (refused->retry_after && std::chrono::seconds(*refused->retry_after) <= request_.limits.longest_rate_wait) {
          retryable_ = true;
          wait_ = std::chrono::seconds(*refused->retry_after);
          failed_status_ = head.status;
        }
        return refuse(std::move(*refused));
      }
    if (head.status >= 500 || is_rate_limited(head)) {
      retryable_ = true;
      failed_status_ = head.status;
      // A wait the answer names replaces the usual one if it is within the limit; a longer one
      // makes the failure final. Without such a header the usual waits apply.
      if (head.header("retry-after") || head.header("ratelimit")) {
        const auto seconds = std::chrono::seconds(retry_after_of(head, state_.clock()));
        if (seconds <= request_.limits.longest_rate_wait) {
          wait_ = seconds;
        } else {
          retryable_ = false;
        }
      }
      return refuse(download_failed());
    }
    // The source ignored the range and sends the whole file, so writing starts over and the open
    // below truncates what was kept.
    if (asked > 0 && head.status == 200) {
      offset_ = 0;
    } else if (asked > 0) {
      // The rest is appended without further check of its position, so the answer must name
      // exactly the range asked for: from 40 of 100 bytes, "bytes 40-99/100".
      const auto range = head.header("content-range");
      if (head.status != 206 || !range || !is_header_text(*range) ||
          *range != expected_content_range(asked, request_.expected_bytes))
        return refuse(invalid_range(request_.profile));
    }
    if (head.status < 200 || head.status > 299) return refuse(download_failed());
    // Opened only after the head was accepted, so a refused answer leaves the kept bytes alone.
    // O_NOFOLLOW also refuses a link that appeared after the check in resume_offset().
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= offset_ == 0 ? O_TRUNC : O_APPEND;
    const int fd = ::open(request_.file.c_str(), flags, 0600);
    if (fd < 0) return refuse(storage_io_error(last_error()));
    file_ = platform::UniqueFd(fd);
    return true;
  }

  bool take(std::string_view piece) {
    // Checked before writing, so the file does not grow past the expected size even if the source
    // sends more.
    const std::uint64_t next = offset_ + piece.size();
    if (next > request_.expected_bytes) return refuse(overlong(request_.profile));
    const bool package = request_.profile == DownloadProfile::package;
    const std::uint64_t reported = shown_progress(request_, next);
    // Bytes come: whatever was being tried again goes on.
    if (!brought_bytes_) {
      brought_bytes_ = true;
      note_operation_retry(state_, request_.operation_id, std::nullopt);
    }
    if (auto reported_ok = advance_operation_progress(state_, request_.operation_id, "downloading", reported);
        !reported_ok)
      return refuse(reported_ok.error());
    // On a stop an artifact drops the piece in hand, while a package writes it first and stops
    // after; `offset_` matches the file in both cases.
    if (!package && state_.shutdown.cancelled()) return refuse(api_error_unavailable("SERVER_STOPPING"));
    if (auto written = write_all(file_.get(), piece); !written) return refuse(written.error());
    offset_ = next;
    if (package && state_.shutdown.cancelled()) return refuse(api_error_unavailable("SERVER_STOPPING"));
    return true;
  }

  // Returns false so that a callback can record its reason and end the stream in one statement.
  bool refuse(ApiError error) {
    failure_ = std::move(error);
    return false;
  }

  AppState state_;
  DownloadRequest request_;
  // The length of the part file as this attempt knows it, and the place where the next piece goes.
  std::uint64_t offset_ = 0;
  bool head_seen_ = false;
  bool retryable_ = false;
  bool brought_bytes_ = false;
  std::optional<std::chrono::seconds> wait_;
  std::optional<unsigned> failed_status_;
  // The location as the answer gave it, possibly relative; run() resolves it.
  std::optional<std::string> moved_to_;
  platform::UniqueFd file_;
  std::optional<ApiError> failure_;
};

}  // namespace

// Spreads the route over the request. The values are given by position, so their order has to
// follow the members of DownloadRequest.
DownloadRequest routed_download(std::string operation_id, DownloadRoute route, std::filesystem::path file,
                                std::uint64_t expected_bytes, std::uint64_t progress_base, DownloadProfile profile,
                                DownloadLimits limits) {
  return DownloadRequest{std::move(operation_id), std::move(route.url),  std::move(file),
                         expected_bytes,          progress_base,         profile,
                         limits,                  std::move(route.headers), std::move(route.redirect),
                         std::move(route.refusal)};
}

// `expected_bytes` must be above 0, since the last position is one less. The call in judge() meets
// this, because a resumed attempt holds at least one byte and fewer than expected.
std::string expected_content_range(std::uint64_t offset, std::uint64_t expected_bytes) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(expected_bytes - 1) + "/" +
         std::to_string(expected_bytes);
}

namespace {

std::uint64_t held_bytes(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// Waits before the next attempt; a cancelled operation or a stopping server ends the wait at once.
asio::awaitable<Result<void>> wait_before_attempt(AppState& state, const DownloadRequest& request,
                                                  std::chrono::milliseconds wait) {
  // Taken once, as nothing writes to the file during the wait. The same figure is reported at
  // every step, because a failed report is how a cancellation shows.
  const std::uint64_t shown = shown_progress(request, held_bytes(request.file));
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (state.shutdown.cancelled()) co_return std::unexpected(api_error_unavailable("SERVER_STOPPING"));
    if (auto reported = advance_operation_progress(state, request.operation_id, "downloading", shown); !reported)
      co_return std::unexpected(reported.error());
    // Measured on the steady clock, so a change of the system time does not alter the wait. A wait
    // of 600 ms sleeps 250, 250 and 100 ms, with both checks made before each sleep.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return Result<void>{};
    co_await platform::sleep_for(std::min(left, wait_step));
  }
}

// The attempt after `failures` failed ones in a row, and when it starts (a
// part of a second counts as a whole one).
OperationRetry retry_note(const AppState& state, const DownloadLimits& limits, std::size_t failures,
                          const ApiError& error, std::optional<unsigned> status, std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  OperationRetry retry;
  // After the first failure the note announces attempt 2. Three configured waits make four
  // attempts, since the first one needs no wait.
  retry.attempt = static_cast<std::uint32_t>(failures + 1);
  retry.attempts = static_cast<std::uint32_t>(limits.retry_waits.size() + 1);
  retry.reason = error.code;
  retry.http_status = status;
  retry.next_attempt_at = state.clock() + static_cast<std::uint64_t>(seconds);
  return retry;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> download_to_part_file(AppState& state, DownloadRequest request) {
  std::size_t failures = 0;
  // Bytes left by an earlier download are counted from the start, so they do not pass for progress
  // of the first attempt.
  std::uint64_t held_at_failure = held_bytes(request.file);
  for (;;) {
    // State and request are copied for each attempt, since PartDownload takes its own and the loop
    // still needs them afterwards.
    auto work = [copy = state, request]() mutable { return PartDownload(std::move(copy), std::move(request)).run(); };
    auto pending = platform::run_blocking(std::move(work));
    auto attempt = co_await std::move(pending);
    if (!attempt) co_return std::unexpected(storage_unavailable_error());
    if (attempt->outcome || !attempt->retryable) co_return std::move(attempt->outcome);
    // Bytes that came since the last failure: the connection works, and the count starts again.
    const std::uint64_t held = held_bytes(request.file);
    // With 40 bytes held before and 70 now, the count returns to 0; if the next failure finds 70
    // again, it goes up. The waits therefore limit failures in a row without progress, not the
    // failures of the whole download.
    if (held > held_at_failure) failures = 0;
    held_at_failure = held;
    // With three waits, the fourth failure in a row is returned as it is. The check also keeps the
    // index below within the list.
    if (failures >= request.limits.retry_waits.size()) co_return std::move(attempt->outcome);
    // A wait named by the answer takes the place of the configured one but still uses up its turn.
    const std::chrono::milliseconds wait = attempt->wait ? std::chrono::milliseconds(*attempt->wait)
                                                         : request.limits.retry_waits[failures];
    ++failures;
    note_operation_retry(state, request.operation_id,
                         retry_note(state, request.limits, failures, attempt->outcome.error(), attempt->failed_status, wait));
    auto waiting = wait_before_attempt(state, request, wait);
    if (auto waited = co_await std::move(waiting); !waited) co_return std::unexpected(waited.error());
  }
}

}  // namespace tavrin::server
