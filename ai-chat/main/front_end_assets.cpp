/*
 * Finds embedded files by request path and builds the page's policy from the hashes in the same
 * table.
 */
#include "ai-chat/main/front_end_assets.hpp"

namespace tavrin::chat {

const platform::EmbeddedFile* find_front_end_asset(const platform::EmbeddedFiles& files, std::string_view path) {
  // Without "?" or "#" the whole path stays; "/?x=1" is cut to "/" first, so it still gives the
  // page.
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") path = "/index.html";
  if (!path.starts_with('/')) return nullptr;
  // Table paths have no leading slash: "/assets/a.js" is looked up as "assets/a.js".
  return files.find(path.substr(1));
}

std::string content_security_policy(const platform::EmbeddedFiles& files, std::string_view connect_sources) {
  std::string scripts = "'self'";
  for (const auto& file : files.files()) {
    if (file.path.ends_with(".js")) {
      scripts += " 'sha256-";
      scripts += file.sha256_base64;
      scripts += "'";
    }
  }
  std::string policy = "default-src 'self'; connect-src ";
  policy += connect_sources;
  policy += "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; script-src ";
  policy += scripts;
  policy += "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
  return policy;
}

}  // namespace tavrin::chat
