#pragma once
// The catalog service the server reads: fixed when the program is built,
// never changed by an option, a variable or a file.
#include <string>

namespace tavrin::server {

struct KeldoSettings {
  std::string host;            // the base address is "https://" and this
  std::string credential;      // sent as X-Server-AI on list requests; never logged
  std::string key_id;          // "ai-pack-" and 16 lower-case hex digits
  std::string public_key_pem;  // the Ed25519 key that signs release manifests
  std::string package_key;     // the minisign public key of engine packages
};

// The values this program was built with; empty when the build gave none.
const KeldoSettings& built_keldo_settings();

}  // namespace tavrin::server
