/*
 * Turns the text of a PCI address into one canonical spelling. The text is cut into four parts,
 * each part's width and digits are checked before it is read as hexadecimal, and the numbers are
 * printed back zero-padded in lower case.
 */
#include "ai-core/pci_bus_id.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace tavrin {

std::optional<std::string> normalize_pci_bus_id(std::string_view text) {
  // Split at every colon and every point: domain, bus, device, function.
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  // Runs one step past the end, so the end of the text closes the last part as a separator would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':' && text[i] != '.') continue;
    parts.push_back(text.substr(begin, i - begin));
    begin = i + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  constexpr std::size_t widths[] = {0, 2, 2, 1};
  std::uint32_t numbers[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view part = parts[i];
    const bool width_ok = i == 0 ? (part.size() == 4 || part.size() == 8) : part.size() == widths[i];
    if (!width_ok) return std::nullopt;
    for (char c : part)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The result needs no check: up to eight hexadecimal digits, already tested, fit in 32 bits.
    std::from_chars(part.data(), part.data() + part.size(), numbers[i], 16);
  }
  // Two digits can exceed the five bits of a device number: "20" is 32, above 31, and is refused.
  if (numbers[2] > 0x1F || numbers[3] > 7) return std::nullopt;
  return fmt::format("{:08x}:{:02x}:{:02x}.{:x}", numbers[0], numbers[1], numbers[2], numbers[3]);
}

}  // namespace tavrin
