/*
 * Serves creation, lookup and deletion of uploaded files, and runs the periodic sweep of the
 * store. An upload takes a slot and a descriptor, reserves a folder, then streams multipart events
 * into one `Upload`: text parts stay in memory, file bytes go to disk piece by piece, and the
 * commit comes last. The upload races a deadline, and whatever did not commit is released before
 * the response goes out. Disk work goes through the blocking pool, and request coroutines wait for
 * it. Deletion writes to disk between two separate holds of the store's lock.
 */
#include "ai-server/files/files_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <type_traits>

#include "ai-core/files/file_types.hpp"
#include "ai-core/files/multipart_reader.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/files/file_store.hpp"
#include "ai-server/files/input_files.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// In bytes, for each text part's value; file parts are bounded by the store's quotas instead.
constexpr std::size_t text_part_limit = 4096;
// Both in seconds: a file without expiry fields lives one day, and a requested lifetime may not be
// under one hour. The upper bound is `longest_file_lifetime` of the store.
constexpr std::uint64_t default_lifetime = 86'400;
constexpr std::uint64_t shortest_lifetime = 3'600;

ApiError invalid_multipart() { return api_error_bad_request("INVALID_MULTIPART"); }
ApiError unsupported_parameter() { return api_error_bad_request("UNSUPPORTED_FILE_PARAMETER"); }
ApiError invalid_expiration() { return api_error_bad_request("INVALID_FILE_EXPIRATION"); }

// The one refusal here that is not built by `api_error_response`: its body is plain text.
HttpResponse bad_boundary_response() {
  HttpResponse response;
  response.status = 400;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body = "Invalid `boundary` for `multipart/form-data` request";
  return response;
}

HttpResponse answer(const Result<json::Object>& result) {
  if (!result) return api_error_response(result.error());
  return json_response(200, json::write_compact(*result));
}

// Blocking work of the store on the pool; a throw there is a storage failure.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(F work) {
  // There are two layers of failure: the pool's own becomes a storage error here, while the
  // `Result` that `work` returned passes through unchanged. `F` must therefore return a `Result`,
  // or the `std::unexpected` below would not convert.
  auto outcome = co_await platform::run_blocking(std::move(work));
  if (!outcome) co_return std::unexpected(storage_unavailable_error());
  co_return std::move(*outcome);
}

// Digits only, one leading plus sign allowed, within the chosen lifetimes.
std::optional<std::uint64_t> read_lifetime(std::string_view text) {
  // `std::from_chars` takes no plus sign, so one is removed first; a second one, as in "++3600",
  // then fails the digits check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  // A number too large for 64 bits comes back as an error, not wrapped round into the allowed
  // range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Both ends are included: "3600" and "+2592000" pass, "3599" and "2592001" are refused.
  if (value < shortest_lifetime || value > longest_file_lifetime) return std::nullopt;
  return value;
}

// The two fields go together: neither gives 86400, anchor "created_at" with seconds "7200" gives
// 7200, and either one alone is refused, as is any other anchor.
Result<std::uint64_t> chosen_lifetime(const std::map<std::string, std::string, std::less<>>& texts) {
  const auto anchor = texts.find("expires_after[anchor]");
  const auto seconds = texts.find("expires_after[seconds]");
  if (anchor == texts.end() && seconds == texts.end()) return default_lifetime;
  if (anchor == texts.end() || seconds == texts.end() || anchor->second != "created_at")
    return std::unexpected(invalid_expiration());
  auto lifetime = read_lifetime(seconds->second);
  if (!lifetime) return std::unexpected(invalid_expiration());
  return *lifetime;
}

Result<platform::UniqueFd> create_content_file(const fs::path& folder) {
  // `O_EXCL` makes an already existing "content" an error instead of writing over it, and
  // `O_NOFOLLOW` refuses a link in its place. Only the server's own user may read or write the
  // file.
  platform::UniqueFd fd(
      ::open((folder / "content").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  return fd;
}

// `write` may take fewer bytes than it was given, so the loop goes on with the rest: of 100 bytes
// with 60 taken, the next call gets the last 40. A call interrupted by a signal is repeated.
Result<void> write_whole(const platform::UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> flush_and_close(platform::UniqueFd& fd) {
  const bool synced = ::fsync(fd.get()) == 0;
  // Saved before `close`, which may change `errno`. When both calls fail, the error of `fsync` is
  // the one reported.
  const int error = errno;
  // `release` gives up ownership first, so the descriptor is not closed a second time when `fd` is
  // destroyed. A failed close counts as a failed upload, since it can report a late write error.
  const bool closed = ::close(fd.release()) == 0;
  if (!synced || !closed) return std::unexpected(storage_io_error(std::error_code(synced ? errno : error, std::generic_category())));
  return {};
}

// One upload in progress: its slot, its reservation, the text values and
// the content file being written.
struct Upload {
  // Members are destroyed in reverse order, so the slot goes back last, after the content file,
  // the reservation and the descriptor's place.
  std::optional<UploadPermit> permit;
  // Its file's place among the server's descriptors, kept until it is closed.
  std::optional<WorkDescriptor> file_descriptor;
  // Pool work holds a plain pointer to this value, so the `Upload` has to outlive each job it
  // waits for.
  std::optional<UploadReservation> reservation;
  // Finished text parts by name; one enters only in `end_part`, after its UTF-8 check.
  std::map<std::string, std::string, std::less<>> texts;
  // Set once the content file exists; it also marks that a file part was seen, which refuses a
  // second one.
  std::optional<std::string> filename;
  // Shared so that each piece of pool work holds its own reference to the descriptor while it
  // runs.
  std::shared_ptr<platform::UniqueFd> content;
  // Decides where data goes: when set, to `value`; when empty, to the content file.
  std::optional<std::string> current_text;  // the name of the text part being read
  std::string value;
};

// The release of an upload that did not commit, on the pool rather than in
// a destructor on the request's thread.
asio::awaitable<void> abandon(Upload& upload) {
  // Nothing was reserved, so there is no folder and no bytes to give back.
  if (!upload.reservation) co_return;
  auto work = [content = std::move(upload.content), reservation = std::move(*upload.reservation)]() mutable {
    // The content file is closed before the reservation is dropped, whose release removes the
    // folder it lies in.
    content.reset();
    UploadReservation dropped = std::move(reservation);
  };
  // Moving out of an optional leaves it engaged, so it is emptied here by hand.
  upload.reservation.reset();
  auto done = platform::run_blocking(std::move(work));
  co_await std::move(done);
}

// A part begins: what its name and file name allow.
asio::awaitable<Result<void>> begin_part(Upload& upload, const multipart::PartHead& head) {
  // Returning success leaves the upload ready for this part's data: either `content` is open or
  // `current_text` is set. `part_data` and `end_part` rely on that and do not check it again.
  if (!head.name) co_return std::unexpected(invalid_multipart());
  const std::string& name = *head.name;
  if (name == "file") {
    if (upload.filename) co_return std::unexpected(invalid_multipart());
    if (!head.filename) co_return std::unexpected(api_error_bad_request("INVALID_FILENAME"));
    // The type is checked before the file is created, so a refused type costs no disk work. A part
    // without a content type counts as "application/octet-stream".
    if (auto checked = check_upload_type(*head.filename, head.content_type.value_or("application/octet-stream"));
        !checked)
      co_return std::unexpected(checked.error());
    auto create = [folder = upload.reservation->folder()] { return create_content_file(folder); };
    auto created_op = on_pool(std::move(create));
    auto created = co_await std::move(created_op);
    if (!created) co_return std::unexpected(created.error());
    upload.content = std::make_shared<platform::UniqueFd>(std::move(*created));
    upload.filename = *head.filename;
    co_return Result<void>{};
  }
  if (name != "purpose" && name != "expires_after[anchor]" && name != "expires_after[seconds]")
    co_return std::unexpected(unsupported_parameter());
  // A repeated field is refused rather than letting one of the values win silently.
  if (upload.texts.contains(name)) co_return std::unexpected(unsupported_parameter());
  upload.current_text = name;
  upload.value.clear();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> part_data(Upload& upload, std::string data) {
  if (upload.current_text) {
    // Checked before appending, so `value` never grows past the limit: 4000 bytes held plus 96
    // more pass, plus 97 are refused.
    if (upload.value.size() + data.size() > text_part_limit) co_return std::unexpected(invalid_multipart());
    upload.value += data;
    co_return Result<void>{};
  }
  // Each piece is reserved against the limits before it is written.
  auto write = [reservation = &*upload.reservation, content = upload.content, data = std::move(data)]() -> Result<void> {
    // When the quota refuses the piece, none of it reaches the disk.
    if (auto added = add_upload_bytes(*reservation, data.size()); !added) return added;
    return write_whole(*content, data);
  };
  auto written_op = on_pool(std::move(write));
  co_return co_await std::move(written_op);
}

asio::awaitable<Result<void>> end_part(Upload& upload) {
  if (upload.current_text) {
    // Checked on the whole value, not per piece, because a character of several bytes may be split
    // between two pieces.
    if (!json::is_valid_utf8(upload.value)) co_return std::unexpected(invalid_multipart());
    upload.texts.emplace(std::move(*upload.current_text), std::move(upload.value));
    // Without this reset the moved-from optional would stay engaged, and the bytes of a following
    // file part would be collected as text.
    upload.current_text.reset();
    upload.value.clear();
    co_return Result<void>{};
  }
  // The file is synced and closed here, at the end of its part, so it is already on disk when the
  // commit runs.
  auto flush = [content = upload.content] { return flush_and_close(*content); };
  auto flushed_op = on_pool(std::move(flush));
  co_return co_await std::move(flushed_op);
}

// Every part of the body, until its closing delimiter.
asio::awaitable<Result<void>> read_parts(Upload& upload, HttpRequest& request, const std::string& boundary) {
  // The reader does no input of its own: it asks for bytes with `need_more`, and the loop feeds it
  // body chunks until it has an event. The first step that fails ends the reading.
  multipart::Reader reader(boundary);
  while (true) {
    multipart::Event event = reader.next();
    using Kind = multipart::Event::Kind;
    Result<void> step;
    switch (event.kind) {
      case Kind::need_more: {
        BodyChunk chunk = co_await request.read_chunk();
        if (chunk.kind == BodyChunk::Kind::data) reader.feed(chunk.bytes);
        else if (chunk.kind == BodyChunk::Kind::end) reader.end_input();
        else co_return std::unexpected(invalid_multipart());
        continue;
      }
      case Kind::part: {
        // `begin_part` takes the head by reference; `event` lives in this frame until the step has
        // finished.
        auto begun = begin_part(upload, event.head);
        step = co_await std::move(begun);
        break;
      }
      case Kind::data: {
        auto fed = part_data(upload, std::move(event.data));
        step = co_await std::move(fed);
        break;
      }
      case Kind::part_end: {
        auto ended = end_part(upload);
        step = co_await std::move(ended);
        break;
      }
      case Kind::done: co_return Result<void>{};
      case Kind::malformed: co_return std::unexpected(invalid_multipart());
    }
    if (!step) co_return step;
  }
}

asio::awaitable<Result<json::Object>> receive_upload(Upload& upload, const AppState& state, const Auth& auth,
                                                     HttpRequest& request, const std::string& boundary) {
  // Fills the caller's `upload` instead of a local one, so that `upload_file` can release what was
  // taken however this ends. The slot and the descriptor come before the reservation, so a busy
  // server refuses without disk work.
  auto owner = file_owner(state, auth);
  if (!owner) co_return std::unexpected(owner.error());
  auto permit = state.files->try_take_upload_permit(*owner);
  if (!permit) co_return std::unexpected(permit.error());
  upload.permit = std::move(*permit);
  // Out of descriptors for its file: as they come back, within a second.
  if (auto descriptor = take_work_descriptor()) upload.file_descriptor.emplace(std::move(*descriptor));
  if (!upload.file_descriptor) co_return std::unexpected(ApiError{"FILE_UPLOAD_BUSY", 429, 1});
  auto reserve = [store = state.files, owner = *owner] { return reserve_upload(store, owner); };
  auto reserved_op = on_pool(std::move(reserve));
  auto reserved = co_await std::move(reserved_op);
  if (!reserved) co_return std::unexpected(reserved.error());
  upload.reservation.emplace(std::move(*reserved));

  auto parts_op = read_parts(upload, request, boundary);
  auto parts = co_await std::move(parts_op);
  if (!parts) co_return std::unexpected(parts.error());
  // Fields may arrive in any order, before or after the file, so they are judged only once the
  // whole form is read. A form lacking both purpose and file gets the purpose error.
  const auto purpose = upload.texts.find("purpose");
  if (purpose == upload.texts.end() || purpose->second != "user_data")
    co_return std::unexpected(api_error_bad_request("UNSUPPORTED_FILE_PURPOSE"));
  auto lifetime = chosen_lifetime(upload.texts);
  if (!lifetime) co_return std::unexpected(lifetime.error());
  // A key revoked while the body arrived loses the upload.
  if (auto again = file_owner(state, auth); !again) co_return std::unexpected(again.error());
  if (!upload.filename) co_return std::unexpected(api_error_bad_request("FILE_REQUIRED"));
  auto commit = [reservation = &*upload.reservation, filename = *upload.filename, seconds = *lifetime] {
    return commit_upload(*reservation, filename, seconds);
  };
  auto committed_op = on_pool(std::move(commit));
  co_return co_await std::move(committed_op);
}

asio::awaitable<Result<json::Object>> upload_file(const AppState& state, const Auth& auth, HttpRequest& request,
                                                  const std::string& boundary) {
  Upload upload;
  Result<json::Object> result;
  try {
    auto received_op = receive_upload(upload, state, auth, request, boundary);
    result = co_await std::move(received_op);
  } catch (...) {
    // Cancelled at the deadline: the upload is abandoned below all the same.
    result = std::unexpected(storage_unavailable_error());
  }
  // `co_await` is not allowed inside a catch handler, so the release stands after it and serves
  // refusals and exceptions alike. A committed upload is left alone, even when an exception
  // followed the commit.
  if (upload.reservation && !upload.reservation->committed()) {
    // A deadline that cancelled the upload must not cancel its release too.
    co_await asio::this_coro::reset_cancellation_state();
    auto abandoned = abandon(upload);
    co_await std::move(abandoned);
  }
  co_return result;
}

// The record is marked deleted on disk without the store's lock, so that
// other uploads and reads do not wait for this disk sync; in memory, under
// the lock, only while it is still visible: of two deletions one succeeds.
Result<json::Object> delete_file(const AppState& state, const std::string& owner, const std::string& id) {
  FileStore& store = *state.files;
  // Looks the record up anew and reads the clock at each call. The pointer is valid only under the
  // lock, since a sweep may erase the record once it is let go; the first pass therefore takes a
  // copy.
  auto visible = [&](FileEntries& entries) -> Record* {
    const auto found = entries.records.find(id);
    return found != entries.records.end() && visible_to(found->second, owner, state.clock()) ? &found->second : nullptr;
  };
  auto deleted = store.with_entries([&](FileEntries& entries) -> Result<Record> {
    const Record* record = visible(entries);
    if (!record) return std::unexpected(file_not_found_error());
    Record copy = *record;
    copy.deleted = true;
    return copy;
  });
  if (!deleted) return std::unexpected(deleted.error());
  // `id` comes from the request, but becomes part of a path only after it matched a key in the
  // store.
  const fs::path folder = store.base() / id;
  // The outcome is kept rather than returned at once, because the second lookup comes first: a
  // file that vanished during the write is answered as not found, even if the write failed.
  const auto written = [&]() -> Result<void> {
    if (auto unlinked = require_unlinked_path(folder); !unlinked) return std::unexpected(unlinked.error());
    std::string text;
    try {
      text = write_file_record_json(*deleted);
    } catch (const std::exception&) {
      return std::unexpected(storage_unavailable_error());
    }
    if (auto done = platform::write_file_atomically(folder / "record.json", text); !done)
      return std::unexpected(storage_io_error(done.error()));
    return {};
  }();
  return store.with_entries([&](FileEntries& entries) -> Result<json::Object> {
    Record* record = visible(entries);
    // Deleted or swept meanwhile: gone, whatever this write did.
    if (!record) return std::unexpected(file_not_found_error());
    if (!written) return std::unexpected(written.error());
    // Set only after the disk write succeeded; when it fails, the file stays visible and the
    // deletion can be tried again.
    record->deleted = true;
    // A removal that fails leaves the record marked deleted for a later sweep.
    (void)sweep_file_entries(store.base(), entries, state.clock());
    // Built from `id`, not from `record`, which the sweep may just have erased.
    json::Object answer;
    answer["id"] = id;
    answer["object"] = "file";
    answer["deleted"] = true;
    return answer;
  });
}

}  // namespace

asio::awaitable<HttpResponse> handle_create_file(RouteInput input) {
  const auto boundary = multipart::boundary_of(input.request.header("content-type").value_or(""));
  if (!boundary) co_return bad_boundary_response();
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  // The limit covers the whole upload: taking the slot, reading the body and the commit.
  deadline.expires_after(input.state.files->upload_timeout);
  auto upload = upload_file(input.state, input.auth, input.request, *boundary);
  auto expiry = deadline.async_wait(asio::use_awaitable);
  // The side that finishes first cancels the other, and the race ends only when both have ended. A
  // timed-out upload has therefore released its reservation before the 408 is returned. Index 0 is
  // the upload, index 1 the timer.
  auto race = std::move(upload) || std::move(expiry);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return api_error_response(ApiError{"FILE_UPLOAD_TIMEOUT", 408});
  co_return answer(std::get<0>(outcome));
}

asio::awaitable<HttpResponse> handle_retrieve_file(RouteInput input) {
  auto owner = file_owner(input.state, input.auth);
  if (!owner) co_return api_error_response(owner.error());
  auto found = input.state.files->with_entries([&](FileEntries& entries) -> Result<json::Object> {
    const std::uint64_t now = input.state.clock();
    const auto record = entries.records.find(input.param);
    // Unknown, deleted, expired and other owners' files get the same answer, so a caller cannot
    // learn that an id exists.
    if (record == entries.records.end() || !visible_to(record->second, *owner, now))
      return std::unexpected(file_not_found_error());
    return openai_file_value(record->second);
  });
  co_return answer(found);
}

asio::awaitable<HttpResponse> handle_delete_file(RouteInput input) {
  auto owner = file_owner(input.state, input.auth);
  if (!owner) co_return api_error_response(owner.error());
  // The work owns copies of the state, owner and id, so it does not refer to this coroutine's
  // frame from a pool thread.
  auto work = [state = input.state, owner = *owner, id = input.param] { return delete_file(state, owner, id); };
  auto deleted_op = on_pool(std::move(work));
  auto deleted = co_await std::move(deleted_op);
  co_return answer(deleted);
}

void add_file_routes(std::vector<RouteBinding>& routes) {
  // Creation gets its body as a stream, which `read_parts` pulls chunk by chunk; the other two
  // read no body. The `{id}` segment reaches the handlers as `input.param`.
  routes.push_back({"POST", "/v1/files", streamed_body_handler(&handle_create_file)});
  routes.push_back({"GET", "/v1/files/{id}", plain_handler(&handle_retrieve_file)});
  routes.push_back({"DELETE", "/v1/files/{id}", plain_handler(&handle_delete_file)});
}

asio::awaitable<void> run_file_cleanup(AppState state, std::chrono::milliseconds period) {
  platform::ShutdownWake wake(state.shutdown);
  while (true) {
    // Waits before sweeping, so the first sweep comes one period after the start; loading the
    // store has already swept once. Shutdown can end the wait early, so it is checked before any
    // new sweep begins.
    co_await wake.signal().wait_for(period);
    if (state.shutdown.cancelled()) co_return;
    auto sweep = [store = state.files, clock = state.clock] { return sweep_file_store(*store, clock()); };
    auto swept_op = platform::run_blocking(std::move(sweep));
    auto swept = co_await std::move(swept_op);
    // The first test catches a failure of the pool job, the second one of the sweep itself. Either
    // is only reported, and the next period tries again.
    if (!swept || !*swept) {
      std::fputs("FILE_CLEANUP_FAILED\n", stderr);
      std::fflush(stderr);
    }
  }
}

// The period is the default argument of `run_file_cleanup`. The coroutine takes its state by
// value, so it does not depend on the caller's `state` living on.
platform::TaskHandle start_file_cleanup(const asio::any_io_executor& executor, const AppState& state) {
  return platform::TaskHandle::spawn(executor, run_file_cleanup(state));
}

}  // namespace tavrin::server
