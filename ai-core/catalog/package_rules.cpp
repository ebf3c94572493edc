/*
 * Works out the file mode an archive entry claims and the mode an installed file gets, and
 * compares package identities as JSON. package_identity_of_offer gives the expected side of that
 * comparison and same_identity_value judges it member by member, calling itself for nested values.
 * The functions share no state.
 */
#include "ai-core/catalog/package_rules.hpp"

namespace tavrin {

namespace {

constexpr std::uint32_t dos_read_only = 0x01;
constexpr std::uint32_t dos_folder = 0x10;

}  // namespace

std::optional<std::uint32_t> zip_entry_mode(std::uint8_t made_by_system, std::uint32_t external_attributes) {
  if (external_attributes == 0) return std::nullopt;
  // A Unix mode keeps its file type bits here, so 0100644 comes back whole.
  if (made_by_system == zip_system_unix) return external_attributes >> 16;
  if (made_by_system == zip_system_dos || made_by_system == zip_system_ntfs || made_by_system == zip_system_vfat) {
    std::uint32_t mode = (external_attributes & dos_folder) ? 040775 : 0100664;
    // Clears the write bits of owner, group and others: 0100664 becomes 0100444 and 040775 becomes
    // 040555.
    if (external_attributes & dos_read_only) mode &= ~std::uint32_t{0222};
    return mode;
  }
  return std::nullopt;
}

json::Value package_identity_of_offer(const Offer& offer) {
  json::Value value = offer_to_json_value(offer);
  auto& object = value.as_object();
  for (const char* key : {"download_url", "download_bytes", "sha256", "signature"}) object.erase(key);
  return value;
}

bool same_identity_value(const json::Value& a, const json::Value& b) {
  // The same integer may be held signed or unsigned, so the kinds are not compared directly: 5
  // equals 5 in either form. Negative values are settled before the cast, which would otherwise
  // turn -1 into 18446744073709551615 and match it.
  const bool a_integer = a.is_int64() || a.is_uint64();
  const bool b_integer = b.is_int64() || b.is_uint64();
  if (a_integer || b_integer) {
    if (!a_integer || !b_integer) return false;
    if (a.is_int64() && a.as_int64() < 0) return b.is_int64() && b.as_int64() == a.as_int64();
    if (b.is_int64() && b.as_int64() < 0) return false;
    const auto unsigned_of = [](const json::Value& v) {
      return v.is_uint64() ? v.as_uint64() : static_cast<std::uint64_t>(v.as_int64());
    };
    return unsigned_of(a) == unsigned_of(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::bool_: return a.as_bool() == b.as_bool();
    case boost::json::kind::double_: return a.as_double() == b.as_double();
    case boost::json::kind::string: return a.as_string() == b.as_string();
    case boost::json::kind::array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_identity_value(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      // With equal sizes and unique keys, finding each member of one object in the other is
      // enough.
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const auto found = y.find(member.key());
        if (found == y.end() || !same_identity_value(member.value(), found->value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

std::uint32_t installed_file_mode(const Artifact& artifact) {
  // The constant is decimal: 493 is 0755.
  return artifact.mode == executable_artifact_mode ? 0700 : 0600;
}

}  // namespace tavrin
