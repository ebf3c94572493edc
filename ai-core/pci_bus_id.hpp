#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// "0000:01:00.0" or "00000000:01:00.0" (either case) as "00000000:01:00.0".
std::optional<std::string> normalize_pci_bus_id(std::string_view text);

}  // namespace tavrin
