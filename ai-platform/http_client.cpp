/*
 * Runs HTTP requests through a libcurl opened at run time, in three forms: `send` collects a whole
 * reply under a size limit, `stream` hands a GET's head and pieces to callbacks under an idle
 * limit, and `exchange` does the same for a chosen method with a detailed failure report. Each
 * loads the library first, makes an easy handle for that one transfer, applies `common_options`,
 * then its own options and receivers, and performs it on the calling thread. The receivers write
 * into a state struct on the caller's stack, and its flags are read after the transfer because
 * libcurl's result code alone does not say why a callback ended it.
 */
#include "ai-platform/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "ai-core/unicode.hpp"
#include "ai-platform/shared_library.hpp"

namespace tavrin::platform {

namespace {

// libcurl is opened at the first transfer, not linked: with the libraries it
// pulls in (GnuTLS and its kin, Kerberos, LDAP, ...) it doubled the start of
// every program, most of which never make an outbound request.
struct Curl {
  // `decltype` takes the signatures from curl's header without using the symbols, so the program
  // gets exact types and still has no link dependency on the library.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  // Empty once loaded and set up; else why not.
  std::string error;
};

// Written only inside the `call_once` of `curl_loaded`, so a thread that has returned from that
// function may read it without a lock. Until then the pointers are null.
Curl libcurl;

// Loads libcurl once, from any thread; false (said once on stderr) when it
// cannot be had. The library is never closed.
bool curl_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr const char* name = "libcurl.so.4";
    void* library = open_shared_library(name, libcurl.error);
    // Stops at the first name that cannot be resolved, leaving the later pointers null. It is a
    // lambda so that nothing is looked up before the null check on `library` below.
    const auto all_found = [library] {
      return resolve_function(library, "curl_global_init", libcurl.global_init) &&
             resolve_function(library, "curl_easy_init", libcurl.easy_init) &&
             resolve_function(library, "curl_easy_setopt", libcurl.easy_setopt) &&
             resolve_function(library, "curl_easy_perform", libcurl.easy_perform) &&
             resolve_function(library, "curl_easy_getinfo", libcurl.easy_getinfo) &&
             resolve_function(library, "curl_easy_strerror", libcurl.easy_strerror) &&
             resolve_function(library, "curl_easy_cleanup", libcurl.easy_cleanup) &&
             resolve_function(library, "curl_slist_append", libcurl.slist_append) &&
             resolve_function(library, "curl_slist_free_all", libcurl.slist_free_all) &&
             resolve_function(library, "curl_share_init", libcurl.share_init) &&
             resolve_function(library, "curl_share_setopt", libcurl.share_setopt) &&
             resolve_function(library, "curl_share_cleanup", libcurl.share_cleanup);
    };
    if (!library) {
      // The loader's reason is in `error`.
    } else if (!all_found()) {
      libcurl.error = std::string(name) + ": a function is missing";
    } else if (libcurl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      // `global_init` comes last because it is itself one of the functions just resolved.
      libcurl.error = std::string(name) + ": curl_global_init failed";
    }
    if (!libcurl.error.empty()) std::fprintf(stderr, "outbound HTTP unavailable: %s\n", libcurl.error.c_str());
  });
  // A failed load is remembered: `call_once` does not run again, so later transfers get false at
  // once with the same `error`.
  return libcurl.error.empty();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// What every copy of one client shares between its transfers: open
// connections (HTTP keep-alive, TLS sessions) and resolved names, so that a
// run of requests to one service does not open a connection for each.
// libcurl calls the locks from whichever thread runs a transfer.
class ConnectionShare {
 public:
  // libcurl must have no easy handle still using the share at this point. Each transfer destroys
  // its handle before its method returns, while the client still holds the share. A non-null
  // `handle_` also implies that the library was loaded.
  ~ConnectionShare() {
    if (handle_) libcurl.share_cleanup(handle_);
  }
  // Made at the first transfer, once libcurl is loaded; null when it cannot be.
  CURLSH* handle() {
    // Threads making their first transfers together wait here for one share. If `share_init`
    // fails, that is final for this object, and `common_options` then leaves the transfer with its
    // own connections.
    std::call_once(made_, [this] {
      handle_ = libcurl.share_init();
      if (!handle_) return;
      libcurl.share_setopt(handle_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
      libcurl.share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
      // The callbacks get this address back for the life of the share, so the object must stay
      // where it is; its mutexes already rule out copying and moving.
      libcurl.share_setopt(handle_, CURLSHOPT_USERDATA, this);
      for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        libcurl.share_setopt(handle_, CURLSHOPT_SHARE, data);
    });
    return handle_;
  }

 private:
  // One mutex for each kind of data, indexed by curl's own enum, with room for kinds beyond the
  // three shared above. The access mode is ignored and each lock is exclusive, since the unlock
  // callback is not told which mode was taken.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionShare*>(user)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<ConnectionShare*>(user)->locks_[data].unlock(); }

  std::once_flag made_;
  CURLSH* handle_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

namespace {

// One header line into the set; a new status line (after an interim answer)
// starts a new set. True at the blank line that ends a head.
bool add_header_line(Headers& headers, std::string_view line) {
  // After "HTTP/1.1 100 Continue" with its fields comes "HTTP/1.1 200 OK": clearing here keeps the
  // interim fields out of the final head.
  if (line.starts_with("HTTP/")) headers.clear();
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    headers.emplace_back(std::string(trim_ascii_whitespace(line.substr(0, colon))), std::string(trim_ascii_whitespace(line.substr(colon + 1))));
  return trim_ascii_whitespace(line).empty();
}

struct Transfer {
  HttpClientReply reply;
  std::size_t limit = 0;
  bool too_large = false;
};

// Returning fewer bytes than were given makes libcurl end the transfer with a write error, so
// `too_large` records the real reason. With a limit of 10 and 8 bytes held, a piece of 2 fits
// exactly, while a piece of 4 is refused whole.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->reply.body.size() + n > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->reply.body.append(data, n);
  return n;
}

// The full size must be returned even for lines that add no header; a smaller number would end the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  add_header_line(static_cast<Transfer*>(user)->reply.headers, std::string_view(data, size * count));
  return size * count;
}

// A non-zero return makes libcurl abort. `send` then reports `broken_body` if a status had already
// arrived and `failed` if not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* abandon = static_cast<std::atomic<bool>*>(user);
  return abandon && abandon->load() ? 1 : 0;
}

// State of one `stream` call, reached from its callbacks. It points to the caller's request, which
// must therefore outlive the transfer; the call is blocking, so it does.
struct Stream {
  const HttpStreamRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpClientHead head;
  bool head_given = false;
  bool stopped = false;
  // When bytes last arrived (head or body), and whether the idle limit ended it.
  std::chrono::steady_clock::time_point last_bytes = std::chrono::steady_clock::now();
  bool idle = false;
};

// The idle limit counts from the last bytes: a slow but steady body goes on,
// a pause longer than the limit ends it however fast the bytes came before.
int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stream = static_cast<Stream*>(user);
  const auto& abandon = stream->request->abandon;
  if (abandon && abandon->load()) return 1;
  // With a limit of 5 seconds, bytes at 0, 4 and 8 seconds keep the transfer going, and silence
  // until 13 ends it. Connecting and waiting for the first header count as silence too. A limit of
  // zero does not switch the check off but ends the transfer at the first progress call.
  if (std::chrono::steady_clock::now() - stream->last_bytes >= stream->request->idle_limit) {
    stream->idle = true;
    return 1;
  }
  return 0;
}

// Stays 0 until a status line has been received, which is how the callers tell a failure before
// the answer from one in the middle of it.
long status_of(CURL* handle) {
  long status = 0;
  libcurl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Hands the head over once; false when the caller stops the transfer.
bool give_head(Stream* stream) {
  stream->head_given = true;
  stream->head.status = static_cast<unsigned>(status_of(stream->handle));
  if (stream->request->on_head && !stream->request->on_head(stream->head)) {
    stream->stopped = true;
    return false;
  }
  return true;
}

// Interim answers end in a blank line as well; the check for a status of 200 or more keeps a 1xx
// head from being handed over as the final one. Returning 0 for a line that is not empty ends the
// transfer.
std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* stream = static_cast<Stream*>(user);
  stream->last_bytes = std::chrono::steady_clock::now();
  const std::string_view line(data, size * count);
  // The blank line ends a final head: a caller waiting for a body that never
  // comes has its head already.
  if ((line == "\r\n" || line == "\n") && !stream->head_given && status_of(stream->handle) >= 200)
    return give_head(stream) ? line.size() : 0;
  add_header_line(stream->head.headers, line);
  return line.size();
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* stream = static_cast<Stream*>(user);
  const std::size_t n = size * count;
  stream->last_bytes = std::chrono::steady_clock::now();
  // Answers without a body get their head after the transfer.
  if (!stream->head_given && !give_head(stream)) return 0;
  // The view points into libcurl's buffer and holds only during the call, so a receiver that keeps
  // the bytes must copy them.
  if (stream->request->on_piece && !stream->request->on_piece(std::string_view(data, n))) {
    stream->stopped = true;
    return 0;
  }
  return n;
}

// A timeout here may be the connect limit or the limit on the whole transfer, as libcurl uses one
// code for both. An abort or write error made by a callback falls to `failed`, so callers look at
// their own flags first.
HttpClientError error_of(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST: return HttpClientError::connect_failed;
    case CURLE_OPERATION_TIMEDOUT: return HttpClientError::timed_out;
    default: return HttpClientError::failed;
  }
}

// Where a transfer's body and header lines go, both given `data`.
void set_receivers(CURL* handle, curl_write_callback body, curl_write_callback header, void* data) {
  // `data` passes through `void*`, so it must be exactly the struct that both callbacks cast to:
  // `Transfer`, `Stream` or `Exchange`. Nothing checks this at compile time.
  libcurl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, body);
  libcurl.easy_setopt(handle, CURLOPT_WRITEDATA, data);
  libcurl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, header);
  libcurl.easy_setopt(handle, CURLOPT_HEADERDATA, data);
}

using Handle = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)>;

// What every transfer shares: no redirect, the connect limit, the trust
// and the connect-to pairs of the client.
void common_options(CURL* handle, const std::string& url, const HttpClientOptions& options, curl_slist* connect_to,
                    std::chrono::milliseconds timeout, std::atomic<bool>* abandon, ConnectionShare& share) {
  if (CURLSH* shared = share.handle()) {
    libcurl.easy_setopt(handle, CURLOPT_SHARE, shared);
    // As many kept as a few services' transfers at once need (the default keeps five).
    libcurl.easy_setopt(handle, CURLOPT_MAXCONNECTS, 32L);
  }
  libcurl.easy_setopt(handle, CURLOPT_URL, url.c_str());
  // A 3xx answer reaches the caller like any other, with its Location header.
  libcurl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // `easy_setopt` is variadic and reads numeric options as `long`, hence the casts and the L
  // suffixes.
  libcurl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.http1_only) libcurl.easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!options.ca_blob.empty()) {
    // Not copied: libcurl reads these bytes during the transfer, so they must outlive it. They
    // belong to the client's `options_`, which does.
    curl_blob blob{const_cast<char*>(options.ca_blob.data()), options.ca_blob.size(), CURL_BLOB_NOCOPY};
    libcurl.easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Keeps libcurl from using signals for timeouts, which would not work with transfers on several
  // threads.
  libcurl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  libcurl.easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  // Other schemes libcurl may support, such as file or ftp, are refused even if the URL names one.
  libcurl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options.ca_file.empty()) libcurl.easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  // Set after `ca_blob` on the same option, so `ca_pem` wins when both are given. An in-memory
  // bundle also takes precedence over `ca_file`, and clearing the certificate directory leaves
  // these roots as the ones to verify against.
  if (!options.ca_pem.empty()) {
    curl_blob roots{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
    libcurl.easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
    libcurl.easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (connect_to) libcurl.easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to);
  if (options.no_proxy) libcurl.easy_setopt(handle, CURLOPT_PROXY, "");
  // Zero or less sets no limit on the whole transfer, which suits long streams that have an idle
  // limit instead.
  if (timeout.count() > 0) libcurl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (abandon) {
    // libcurl calls no progress function until NOPROGRESS is turned off. `stream` replaces both
    // the function and its data afterwards.
    libcurl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    libcurl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    libcurl.easy_setopt(handle, CURLOPT_XFERINFODATA, abandon);
  }
}

// `slist_append` copies each string, so the temporaries may go. libcurl does not copy the finished
// list, though: the caller must hold it until the transfer ends, as with the two lists below.
HeaderList header_list(const Headers& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = libcurl.slist_append(list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip on bodies.
  list = libcurl.slist_append(list, "Expect:");
  return HeaderList(list, libcurl.slist_free_all);
}

// Entries are in libcurl's "host:port:address" form and answer a name without a DNS lookup. With
// no entries the list is null, which the callers test before setting the option.
HeaderList resolve_list(const HttpClientOptions& options) {
  curl_slist* list = nullptr;
  for (const auto& entry : options.resolve) list = libcurl.slist_append(list, entry.c_str());
  return HeaderList(list, libcurl.slist_free_all);
}

// Entries are in the form "host:port:other-host:other-port". The connection goes to the second
// pair, while the Host header and the TLS name still come from the URL.
HeaderList connect_to_list(const HttpClientOptions& options) {
  curl_slist* list = nullptr;
  for (const auto& pair : options.connect_to) list = libcurl.slist_append(list, pair.c_str());
  return HeaderList(list, libcurl.slist_free_all);
}

// State of one `exchange` call. Unlike `Stream` it has no idle clock, and the head waits for the
// first body piece or the end of the transfer.
struct Exchange {
  const HttpExchangeRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpClientHead head;
  bool head_given = false;
  bool stopped = false;
};

std::size_t on_exchange_header(char* data, std::size_t size, std::size_t count, void* user) {
  add_header_line(static_cast<Exchange*>(user)->head.headers, std::string_view(data, size * count));
  return size * count;
}

// Leaves `stopped` alone when the caller refuses the head; both places that call this deal with
// the refusal themselves.
bool give_head(Exchange& exchange) {
  exchange.head_given = true;
  exchange.head.status = static_cast<unsigned>(status_of(exchange.handle));
  return !exchange.request->on_head || exchange.request->on_head(exchange.head);
}

std::size_t on_exchange_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The order matters: the head goes out before the first piece, and after a refused head
  // `on_piece` is not called.
  if ((!exchange->head_given && !give_head(*exchange)) ||
      (exchange->request->on_piece && !exchange->request->on_piece(std::string_view(data, n)))) {
    exchange->stopped = true;
    return 0;
  }
  return n;
}

// Failures before the connection (and its TLS handshake) was made.
bool is_connect_failure(CURLcode result) {
  // A timeout is absent because its code does not say which phase it hit; `failure_of` settles
  // that from the timings.
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

HttpTransportFailure failure_of(CURL* handle, CURLcode result, const char* detail, bool https) {
  HttpTransportFailure failure;
  // Once a status has arrived the kind is `broken_body` even for a timeout, and `timed_out` keeps
  // that fact apart.
  failure.kind = status_of(handle) > 0 ? HttpClientError::broken_body : error_of(result);
  failure.timed_out = result == CURLE_OPERATION_TIMEDOUT;
  curl_off_t connected = 0;
  curl_off_t handshaken = 0;
  libcurl.easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
  libcurl.easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  // libcurl leaves these times at 0 for a phase not reached. If a new connection times out with
  // `connected` at 40000 microseconds and `handshaken` at 0, an https request was still in its
  // connect phase, but a plain http one was past it.
  const bool never_connected = connected == 0 || (https && handshaken == 0);
  failure.connect_phase = status_of(handle) == 0 && (is_connect_failure(result) || (failure.timed_out && never_connected));
  failure.causes.emplace_back(libcurl.easy_strerror(result));
  // The general text for the code comes first, then the message for this particular transfer if
  // libcurl wrote one.
  if (detail && *detail) failure.causes.emplace_back(detail);
  return failure;
}

}  // namespace

// The first match wins, ignoring case. An absent field gives nullopt and a present one without a
// value gives an empty view. The view points into this head and must not outlive it.
std::optional<std::string_view> HttpClientHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), share_(std::make_shared<ConnectionShare>()) {}

// Touches no libcurl function and always returns a client; a library that cannot be loaded shows
// up at the first transfer as `unavailable`.
std::optional<HttpClient> HttpClient::create(HttpClientOptions options) { return HttpClient(std::move(options)); }

std::expected<HttpClientReply, HttpClientError> HttpClient::send(const HttpClientRequest& request) const {
  if (!curl_loaded()) return std::unexpected(HttpClientError::unavailable);
  Handle curl(libcurl.easy_init(), libcurl.easy_cleanup);
  if (!curl) return std::unexpected(HttpClientError::unavailable);
  Transfer transfer;
  transfer.limit = request.max_body_bytes;
  CURL* handle = curl.get();
  // Both lists are held in locals because libcurl reads them while performing.
  auto connect_to = connect_to_list(options_);
  auto resolve = resolve_list(options_);
  common_options(handle, request.url, options_, connect_to.get(), request.timeout, request.abandon.get(), *share_);
  if (resolve) libcurl.easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  // Replaces just the method word. HEAD also needs NOBODY, or libcurl would wait for the body that
  // the answer's Content-Length announces.
  libcurl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") libcurl.easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // libcurl keeps this pointer without copying, so the request's body must stay unchanged during
    // the transfer. The explicit size lets it contain zero bytes.
    libcurl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    libcurl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  auto headers = header_list(request.headers);
  libcurl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  set_receivers(handle, on_body, on_header, &transfer);
  const CURLcode result = libcurl.easy_perform(handle);
  // Must come before the checks on `result`: a refused piece also looks like a failure after the
  // status and would be reported as `broken_body`.
  if (transfer.too_large) return std::unexpected(HttpClientError::body_too_large);
  if (result != CURLE_OK && status_of(handle) > 0) return std::unexpected(HttpClientError::broken_body);
  if (result != CURLE_OK) return std::unexpected(error_of(result));
  transfer.reply.status = static_cast<unsigned>(status_of(handle));
  // The move is written out because `reply` is a member of a local, which `return` would otherwise
  // copy, body included.
  return std::move(transfer.reply);
}

std::expected<unsigned, HttpClientError> HttpClient::stream(const HttpStreamRequest& request) const {
  if (!curl_loaded()) return std::unexpected(HttpClientError::unavailable);
  Handle curl(libcurl.easy_init(), libcurl.easy_cleanup);
  if (!curl) return std::unexpected(HttpClientError::unavailable);
  Stream stream;
  stream.request = &request;
  CURL* handle = curl.get();
  stream.handle = handle;
  auto connect_to = connect_to_list(options_);
  auto resolve = resolve_list(options_);
  common_options(handle, request.url, options_, connect_to.get(), request.timeout, request.abandon.get(), *share_);
  if (resolve) libcurl.easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  libcurl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  // Idle and abandon, both seen at least once a second while nothing moves.
  libcurl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // Takes the place of `on_progress` from `common_options`. The function and its data must change
  // together, as one casts to the abandon flag and the other to `Stream`.
  libcurl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_stream_progress);
  libcurl.easy_setopt(handle, CURLOPT_XFERINFODATA, &stream);
  auto headers = header_list(request.headers);
  libcurl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  set_receivers(handle, on_stream_body, on_stream_header, &stream);
  // Restarts the idle clock so that the setup above does not count against the limit.
  stream.last_bytes = std::chrono::steady_clock::now();
  const CURLcode result = libcurl.easy_perform(handle);
  // The flags go first, since an idle or stopped transfer also has a failing `result` that
  // `error_of` would call `failed`. An abandoned one sets no flag and does end as `failed`.
  if (stream.idle) return std::unexpected(HttpClientError::timed_out);
  if (stream.stopped) return std::unexpected(HttpClientError::stopped);
  if (result != CURLE_OK) return std::unexpected(error_of(result));
  const auto status = static_cast<unsigned>(status_of(handle));
  if (!stream.head_given) {
    stream.head.status = status;
    if (request.on_head && !request.on_head(stream.head)) return std::unexpected(HttpClientError::stopped);
  }
  return status;
}

std::expected<unsigned, HttpTransportFailure> HttpClient::exchange(const HttpExchangeRequest& request) const {
  if (!curl_loaded()) return std::unexpected(HttpTransportFailure{HttpClientError::unavailable, false, false, {libcurl.error}});
  Handle curl(libcurl.easy_init(), libcurl.easy_cleanup);
  if (!curl) return std::unexpected(HttpTransportFailure{HttpClientError::unavailable, false, false, {}});
  Exchange exchange;
  exchange.request = &request;
  CURL* handle = curl.get();
  exchange.handle = handle;
  auto connect_to = connect_to_list(options_);
  auto resolve = resolve_list(options_);
  common_options(handle, request.url, options_, connect_to.get(), request.timeout, request.abandon.get(), *share_);
  if (resolve) libcurl.easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  libcurl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") libcurl.easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (request.body) {
    libcurl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    libcurl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // Starts empty because `failure_of` takes an empty text to mean that libcurl had no details.
  char detail[CURL_ERROR_SIZE] = {};
  libcurl.easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  auto headers = header_list(request.headers);
  libcurl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  set_receivers(handle, on_exchange_body, on_exchange_header, &exchange);
  const CURLcode result = libcurl.easy_perform(handle);
  const bool https = request.url.starts_with("https:");
  if (exchange.stopped) return std::unexpected(HttpTransportFailure{HttpClientError::stopped, false, false, {}});
  if (result != CURLE_OK) {
    auto failure = failure_of(handle, result, detail, https);
    // The caller's own abandon outranks whatever error the abort produced; the causes and timing
    // flags stay as found.
    if (request.abandon && request.abandon->load()) failure.kind = HttpClientError::stopped;
    return std::unexpected(std::move(failure));
  }
  // An answer without a body, such as a 204 or one to HEAD, never reaches `on_exchange_body`, so
  // its head is handed over here. The caller can still refuse it.
  if (!exchange.head_given && !give_head(exchange))
    return std::unexpected(HttpTransportFailure{HttpClientError::stopped, false, false, {}});
  return exchange.head.status;
}

}  // namespace tavrin::platform
