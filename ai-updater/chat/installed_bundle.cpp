#include "ai-updater/chat/installed_bundle.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "ai-updater/contract/bundle.hpp"
#include "ai-updater/platform/safe_files.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> component_names{"tavrin-ai-server", "tavrin-ai-chat", "tavrin-ai-updater"};

std::string hex_of(const unsigned char* bytes, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

CodeResult<void> verify_component(const fs::path& folder, const Bundle& bundle, std::string_view name,
                                  std::string_view version) {
  const Component* found = nullptr;
  std::size_t count = 0;
  for (const Component& component : bundle.components) {
    if (component.name == name) {
      found = &component;
      ++count;
    }
  }
  if (count != 1) return code("UPDATE_BUNDLE_INCOMPLETE");
  if (found->version != version || found->filename != name) return code("UPDATE_BUNDLE_INVALID");
  auto digest = installed_file_digest(folder / found->filename);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != found->sha256) return code("UPDATE_BUNDLE_INVALID");
  return {};
}

}  // namespace

CodeResult<std::string> installed_file_digest(const fs::path& file) {
  auto fd = open_without_following(file);
  if (!fd) return code("UPDATE_BUNDLE_INCOMPLETE");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return code("UPDATE_BUNDLE_INVALID");
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t count = ::read(fd->get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return code("UPDATE_BUNDLE_INVALID");
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
      return code("UPDATE_BUNDLE_INVALID");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return code("UPDATE_BUNDLE_INVALID");
  return hex_of(digest, size);
}

CodeResult<void> verify_installed_bundle(const fs::path& folder, std::string_view version) {
  auto file = open_without_following(folder / "bundle.json");
  if (!file) return code("UPDATE_BUNDLE_MISSING");
  auto bundle = parse_bundle_json(std::move(*file));
  if (!bundle) return code("UPDATE_BUNDLE_INVALID");
  if (bundle->schema_version != 1 || bundle->version != version || bundle->history_schema != 1 ||
      bundle->components.size() != component_names.size()) {
    return code("UPDATE_BUNDLE_INCOMPATIBLE");
  }
  for (const std::string_view name : component_names) {
    if (auto checked = verify_component(folder, *bundle, name, version); !checked) return checked;
  }
  return {};
}

}  // namespace tavrin::updater
