#include "ai-server/catalog/outbound_fetch.hpp"

#include <atomic>
#include <memory>

#include "ai-platform/blocking_pool.hpp"

namespace tavrin::server {

namespace {

// Removes the shutdown callback however the request ends.
struct CancelLink {
  platform::ShutdownToken token;
  std::size_t id = 0;
  ~CancelLink() { token.remove(id); }
};

}  // namespace

boost::asio::awaitable<std::expected<FetchedAnswer, FetchStop>> fetch_answer(const AppState& state, FetchRequest request) {
  if (state.shutdown.cancelled()) co_return std::unexpected(FetchStop::stopped);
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
  if (abandon->load()) co_return std::unexpected(FetchStop::stopped);
  answer->whole = outcome && *outcome;
  co_return std::move(*answer);
}

}  // namespace tavrin::server
