/*
 * Hands the capacity records to json::to_value, so the members described in the header are what is
 * written.
 */
#include "ai-core/catalog/installation_capacity_view.hpp"

namespace tavrin {

json::Value installation_capacity_value(const InstallationCapacity& capacity) { return json::to_value(capacity); }

json::Value capacity_volume_value(const CapacityVolume& volume) { return json::to_value(volume); }

}  // namespace tavrin
