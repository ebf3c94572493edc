#include "ai-core/tls/pem_blocks.hpp"

#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

constexpr std::string_view begin_mark = "-----BEGIN ";
constexpr std::string_view end_mark = "-----END ";
constexpr std::string_view dashes = "-----";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard padded base64, with white space between the characters.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string packed;
  packed.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) packed.push_back(c);
  return base64_decode_strict(packed);
}

// The label of a marker line that starts at `line`, or nothing.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view mark) {
  if (!line.starts_with(mark)) return std::nullopt;
  line.remove_prefix(mark.size());
  const auto close = line.find(dashes);
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(0, close);
}

std::string_view line_at(std::string_view text, std::size_t at) {
  const auto end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::size_t next_line(std::string_view text, std::size_t at) {
  const auto end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end + 1;
}

}  // namespace

std::optional<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto label = marker_label(line_at(text, at), begin_mark);
    at = next_line(text, at);
    if (!label) continue;
    const std::size_t body_start = at;
    std::optional<std::size_t> body_end;
    while (at < text.size()) {
      const std::string_view line = line_at(text, at);
      if (line.starts_with(end_mark)) {
        const auto closing = marker_label(line, end_mark);
        if (!closing || *closing != *label) return std::nullopt;
        body_end = at;
        at = next_line(text, at);
        break;
      }
      if (line.starts_with(begin_mark)) return std::nullopt;
      at = next_line(text, at);
    }
    if (!body_end) return std::nullopt;
    auto der = decode_base64(text.substr(body_start, *body_end - body_start));
    if (!der) return std::nullopt;
    blocks.push_back(PemBlock{std::string(*label), std::move(*der)});
  }
  return blocks;
}

std::optional<std::vector<std::string>> read_pem_certificates(std::string_view text) {
  auto blocks = read_pem_blocks(text);
  if (!blocks) return std::nullopt;
  std::vector<std::string> certificates;
  for (auto& block : *blocks)
    if (block.label == "CERTIFICATE") certificates.push_back(std::move(block.der));
  return certificates;
}

}  // namespace tavrin
