#pragma once
// The blocks of a PEM text, in order: each label with its decoded bytes.
// Text between blocks is ignored; a block that is not closed, closes under
// another label, or holds bad base64 makes the whole text malformed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string der;
};

// Nothing when the text is malformed.
std::optional<std::vector<PemBlock>> read_pem_blocks(std::string_view text);

// The DER bytes of every CERTIFICATE block, in order; nothing when the text
// is malformed.
std::optional<std::vector<std::string>> read_pem_certificates(std::string_view text);

}  // namespace tavrin
