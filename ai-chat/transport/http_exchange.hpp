#pragma once
// One HTTP exchange of the blocking client, followed from the asynchronous
// runtime: the transfer runs on the blocking pool and hands its head and body
// pieces over one by one. A wait that watches a cancellation ends at once when
// it fires; the transfer is then abandoned and ends on its own.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "ai-chat/transport/cancel_token.hpp"
#include "ai-platform/http_client.hpp"

namespace tavrin::chat {

struct ExchangeEvent {
  enum class Kind { head, piece, end, failed, cancelled };
  Kind kind = Kind::end;
  unsigned status = 0;  // head
  std::string bytes;    // piece
  platform::HttpTransportFailure failure;
};

class HttpExchange {
 public:
  struct State;
  // `request` without callbacks: the exchange sets its own.
  static std::unique_ptr<HttpExchange> start(std::shared_ptr<const platform::HttpClient> client,
                                             platform::HttpExchangeRequest request);
  explicit HttpExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Abandons a transfer still under way.
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // The next event in order; `watch` (may be null) turns a cancellation into
  // `cancelled` at once.
  boost::asio::awaitable<ExchangeEvent> next(CancelToken* watch);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::chat
