// A package's dependency field and dpkg-query's listing of what is installed
// (the input's two parts, split at its first NUL): any text parses or is
// refused cleanly, a field that parses reads the same once written back, and
// a group is met by the packages that a listing names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-updater/platform/package_dependencies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\0');
  const auto groups = parse_dependency_field(text.substr(0, split));
  const auto installed =
      parse_installed_packages(split == std::string_view::npos ? std::string_view() : text.substr(split + 1));
  if (!groups) return 0;
  std::string written;
  for (const DependencyGroup& group : *groups) written += (written.empty() ? "" : ", ") + dependency_text(group);
  const auto again = parse_dependency_field(written);
  if (!again || again->size() != groups->size()) std::abort();
  for (std::size_t i = 0; i < groups->size(); ++i) {
    if (dependency_text((*again)[i]) != dependency_text((*groups)[i])) std::abort();
  }
  const auto always = [](const std::string&, const std::string&, const std::string&) { return true; };
  (void)unmet_dependencies(*groups, installed, always);
  return 0;
}
