#pragma once
// Serving the embedded front end: a path of the table and the page's content
// security policy, whose script sources are the hashes of the served scripts.
#include <string>
#include <string_view>

#include "ai-platform/embedded_files.hpp"

namespace tavrin::chat {

// The file for a request path ("/index.html", "/assets/…"); "/" is the page.
// Nothing for any other path, a query or fragment being ignored.
const platform::EmbeddedFile* find_front_end_asset(const platform::EmbeddedFiles& files, std::string_view path);

// The window's bridge is a message handler, not an origin: nothing to connect
// to. The test host opens connect-src to itself.
std::string content_security_policy(const platform::EmbeddedFiles& files, std::string_view connect_sources = "'none'");

}  // namespace tavrin::chat
