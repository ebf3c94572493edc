#pragma once
// Which backends a model could run on with its engine here: the pairing, the
// engine package's declared backends and the devices the engine listed,
// turned into one entry per backend.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The result of one engine check: the device names the engine listed, in
// its order, or the code of the check's failure.
struct DeviceOutcome {
  std::vector<std::string> devices;
  std::optional<std::string> failure;
  friend bool operator==(const DeviceOutcome&, const DeviceOutcome&) = default;
};

// {backend, availability, reason, devices}, in this order.
json::Value backend_availability_value(std::string_view backend, std::string_view availability,
                                       std::string_view reason, std::span<const std::string> devices);

// The entries of "cpu", "cuda" and "vulkan", in this order. An unknown
// pairing counts as compatible; no outcome means no check has run.
json::Array backend_availability_entries(std::optional<bool> pair_compatible, const std::optional<Offer>& engine,
                                         const std::optional<DeviceOutcome>& outcome);

}  // namespace tavrin
