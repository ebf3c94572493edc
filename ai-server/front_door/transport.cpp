// What the router sees of a request and its answer: headers looked up and
// replaced, the target's path, the body read once, and the router's own 500.
#include "ai-server/front_door/transport.hpp"

#include <algorithm>

#include "ai-core/unicode.hpp"
#include "ai-server/front_door/fixed_headers.hpp"
#include "ai-server/front_door/caller_identity.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// The view points into the stored value, so it holds only until the headers are next changed. A
// header present with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// The first header of that name takes the value; later ones go.
void replace_header(Headers& headers, std::string name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The header keeps its place and the spelling its name already had; the passed spelling is
  // stored only when a new header is added.
  first->second = std::move(value);
  // Starts past the first match, or the value just set would be removed too.
  headers.erase(std::remove_if(std::next(first), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); }),
                headers.end());
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

void HttpRequest::set_header(std::string name, std::string value) { replace_header(headers, std::move(name), std::move(value)); }

std::string_view HttpRequest::path() const {
  std::string_view path = target;
  // A target such as "*" has no "://" and comes back as it is.
  if (!path.empty() && path.front() != '/') {
    // Absolute form: the path begins after the authority.
    if (const auto scheme_end = path.find("://"); scheme_end != std::string_view::npos) {
      path.remove_prefix(scheme_end + 3);
      const auto slash = path.find_first_of("/?#");
      path = slash == std::string_view::npos || path[slash] != '/' ? std::string_view("/") : path.substr(slash);
    }
  }
  return path.substr(0, path.find('?'));
}

BodyCaller HttpRequest::body_caller() const {
  BodyCaller caller;
  // The subject becomes the name even when auth is not authenticated, so this flag alone tells the
  // two apart.
  caller.keyed = auth && auth->authenticated;
  caller.name = auth ? auth->subject : keyless_caller(*this);
  return caller;
}

asio::awaitable<bool> HttpRequest::read_body(std::size_t limit) {
  if (!body_source) co_return true;
  // Moving the source out leaves the member null, so a second call returns true at once without
  // reading again. The local keeps the source alive until its read has finished.
  auto source = std::move(body_source);
  co_return co_await source->read(*this, limit);
}

asio::awaitable<BodyChunk> HttpRequest::read_chunk() {
  BodyChunk piece;
  if (!body.empty()) {
    piece.kind = BodyChunk::Kind::data;
    // The swap leaves the body empty, so the next call goes on to the source.
    piece.bytes.swap(body);
    co_return piece;
  }
  // A default piece has the kind end, which is the answer when nothing is left to read.
  if (!body_source) co_return piece;
  piece = co_await body_source->next_chunk();
  co_return piece;
}

asio::awaitable<bool> BodyWriter::idle(std::chrono::milliseconds period) {
  auto pausing = pause(period);
  co_return co_await std::move(pausing);
}

HttpResponse internal_error_response() {
  HttpResponse response;
  response.status = 500;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body = "Internal Server Error";
  set_fixed_headers(response);
  return response;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpResponse::set_header(std::string name, std::string value) {
  replace_header(headers, std::move(name), std::move(value));
}

}  // namespace tavrin::server
