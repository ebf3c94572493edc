#pragma once
// The web console's files, built into the program: every console page is
// answered with the one index page, and its script, style sheet, images and
// licence module under /assets/.
#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include "ai-platform/embedded_files.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// The file the relative path names in the tree: components compared one by
// one, "/" and "\" both separating them, trailing separators ignored. ".."
// and empty components match nothing; a folder is not a file.
const platform::EmbeddedFile* find_console_file(const platform::EmbeddedFiles& tree, std::string_view path);

// 200 with the file's content type and its bytes, borrowed from the tree; an
// empty 404 without a content type when nothing or a folder is named.
HttpResponse console_asset_response(const platform::EmbeddedFiles& tree, std::string_view path);
// The same over the console built into this program.
HttpResponse console_asset_response(std::string_view path);

// GET of every console page: the index page, whatever the path.
boost::asio::awaitable<HttpResponse> serve_console_index(RouteInput input);
// GET /assets/{*path}: "assets/" followed by the decoded rest of the path.
boost::asio::awaitable<HttpResponse> serve_console_asset(RouteInput input);

// Both handlers, for `live_routes`.
void add_console_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
