/*
 * Runs one HTTP GET on the blocking pool for a waiting coroutine and works out from the answer's
 * head whether, and for how long, the caller has to hold back. The head and body callbacks fill
 * one shared answer while the transfer runs, and shutdown reaches that transfer through a shared
 * flag. The two rate-limit readers need only a head, so they can be used on the answer afterwards.
 */
#include "ai-server/catalog/outbound_fetch.hpp"

#include <atomic>
#include <memory>

#include <charconv>

#include "ai-core/catalog/public_listings.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/blocking_pool.hpp"

namespace tavrin::server {

namespace {

// Removes the shutdown callback however the request ends.
struct CancelLink {
  platform::ShutdownToken token;
  std::size_t id = 0;
  ~CancelLink() { token.remove(id); }
};

constexpr std::uint64_t default_retry_after = 60;
constexpr std::uint64_t max_retry_after = 86'400;

// The whole text has to be digits: an empty value, a sign, trailing characters or a number past 64
// bits gives nothing. A `Retry-After` written as a date therefore counts as absent.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> header_number(const platform::HttpClientHead& head, std::string_view name) {
  const auto value = head.header(name);
  return value ? decimal(trim_ascii_whitespace(*value)) : std::nullopt;
}

}  // namespace

bool is_rate_limited(const platform::HttpClientHead& head) {
  if (head.status == 429) return true;
  // A missing header never equals 0 here, so a plain 403 is not taken for a rate limit.
  return head.status == 403 && (header_number(head, "x-ratelimit-remaining") == 0u || header_number(head, "retry-after"));
}

std::uint64_t retry_after_of(const platform::HttpClientHead& head, std::uint64_t now) {
  if (const auto seconds = header_number(head, "retry-after")) return std::min(*seconds, max_retry_after);
  if (const auto limit = head.header("ratelimit"))
    if (const auto seconds = hub_rate_limit_reset(*limit)) return std::min(*seconds, max_retry_after);
  // With `now` at 1000 and a reset at 1090 the wait is 90. A moment already past is skipped, which
  // also keeps the unsigned subtraction from wrapping.
  if (const auto at = header_number(head, "x-ratelimit-reset"); at && *at > now) return std::min(*at - now, max_retry_after);
  return default_retry_after;
}

boost::asio::awaitable<std::expected<FetchedAnswer, FetchStop>> fetch_answer(const AppState& state, FetchRequest request) {
  if (state.shutdown.cancelled()) co_return std::unexpected(FetchStop::stopped);
  // The flag and the answer are shared with the callbacks, so they live as long as the transfer
  // holds them, even if this coroutine's frame goes first.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  platform::ShutdownToken token = state.shutdown;
  CancelLink link{token, token.on_cancel([abandon] { abandon->store(true); })};
  auto answer = std::make_shared<FetchedAnswer>();
  platform::HttpStreamRequest stream;
  stream.url = std::move(request.url);
  stream.headers = std::move(request.headers);
  stream.idle_limit = request.limit;
  stream.timeout = request.limit;
  stream.abandon = abandon;
  const bool any_status = request.body_of_any_status;
  stream.on_head = [answer, any_status](const platform::HttpClientHead& head) {
    answer->head = head;
    return any_status || (head.status >= 200 && head.status <= 299);
  };
  stream.on_piece = [answer, cap = request.cap](std::string_view piece) {
    // The body never grows past the cap, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, a piece of 5 adds 2 and stops the transfer; a piece of 2 fills the cap without
    // going over.
    if (piece.size() > cap - answer->body.size()) {
      answer->body.append(piece.substr(0, cap - answer->body.size()));
      answer->over_cap = true;
      return false;
    }
    answer->body.append(piece);
    return true;
  };
  auto client = state.http_client;
  auto run = [client, stream = std::move(stream)] { return client->stream(stream); };
  auto pending = platform::run_blocking(std::move(run));
  auto outcome = co_await std::move(pending);
  // Shutdown wins over a transfer that has just finished: its answer is dropped.
  if (abandon->load()) co_return std::unexpected(FetchStop::stopped);
  answer->whole = outcome && *outcome;
  co_return std::move(*answer);
}

}  // namespace tavrin::server
