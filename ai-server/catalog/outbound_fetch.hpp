#pragma once
// One outbound GET of the catalog's sources on the blocking pool, racing the
// shutdown token: the head, and the body within a cap. What a status means is
// the caller's to say.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ai-platform/http_client.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

struct FetchedAnswer {
  platform::HttpClientHead head;  // status 0: no answer came
  std::string body;
  bool over_cap = false;  // the body went past the cap: what came is kept, the rest was not read
  bool whole = false;     // the transfer ended well
};

enum class FetchStop { stopped };  // the shutdown token ended it

struct FetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t cap = 0;
  std::chrono::seconds limit{30};  // idle and whole
  bool body_of_any_status = false;  // else only a 2xx body is read
};

boost::asio::awaitable<std::expected<FetchedAnswer, FetchStop>> fetch_answer(const AppState& state, FetchRequest request);

// An answer that says the caller has spent its share of the service: 429, or
// a 403 with nothing remaining or a wait to keep (GitHub's forms).
bool is_rate_limited(const platform::HttpClientHead& head);

// How many seconds to wait before asking again, as the answer says it:
// `Retry-After`, else the seconds of a `RateLimit` header, else the moment
// `x-ratelimit-reset` names (Unix seconds, against `now`); 60 when none
// does, one day at most.
std::uint64_t retry_after_of(const platform::HttpClientHead& head, std::uint64_t now);

}  // namespace tavrin::server
