/*
 * Serves the console from an embedded file tree instead of opening paths on disk. Both handlers
 * end in console_asset_response, which brings the path into its stored form, looks it up and
 * answers with the file or a 404. Console pages get index.html, whatever their route, and asset
 * routes get the file they name.
 */
#include "ai-server/console/console_files.hpp"

#include <string>

#include "embedded/console.hpp"

namespace tavrin::server {

namespace {

// Both separators count, so a backslash cannot hide a ".." from the component check.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The path's components joined with "/", or nothing when one of them can
// match no stored entry.
std::optional<std::string> stored_form(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    // An empty component comes from a leading or doubled separator. ".." is refused, not resolved:
    // "a/../b" finds nothing, while "a\b/" becomes "a/b".
    if (component.empty() || component == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(component);
    start = end + 1;
  }
  return out;
}

}  // namespace

const platform::EmbeddedFile* find_console_file(const platform::EmbeddedFiles& tree, std::string_view path) {
  const auto stored = stored_form(path);
  if (!stored) return nullptr;
  return tree.find(*stored);
}

HttpResponse console_asset_response(const platform::EmbeddedFiles& tree, std::string_view path) {
  HttpResponse response;
  const platform::EmbeddedFile* file = find_console_file(tree, path);
  if (!file) {
    // The 404 carries neither a body nor a content type.
    response.status = 404;
    return response;
  }
  response.status = 200;
  response.set_header("content-type", std::string(file->content_type));
  response.static_body = file->bytes;
  return response;
}

HttpResponse console_asset_response(std::string_view path) {
  return console_asset_response(embedded::console(), path);
}

boost::asio::awaitable<HttpResponse> serve_console_index(RouteInput) {
  co_return console_asset_response("index.html");
}

boost::asio::awaitable<HttpResponse> serve_console_asset(RouteInput input) {
  // The prefix is added before the path is checked, so a parameter of "/x" becomes "assets//x" and
  // is refused for its empty component.
  co_return console_asset_response("assets/" + input.param);
}

// Walks the shared route table and binds the asset route and the console pages; other rows are
// passed over.
void add_console_routes(std::vector<RouteBinding>& routes) {
  for (const RouteRow& row : route_table()) {
    if (row.path == "/assets/{*path}") routes.push_back({row.method, row.path, plain_handler(&serve_console_asset)});
    else if (is_console_page(row.path)) routes.push_back({row.method, row.path, plain_handler(&serve_console_index)});
  }
}

}  // namespace tavrin::server
