/*
 * Runs normalize_pci_bus_id over a table of texts and compares the returned optional with the
 * expected spelling: an eight-digit domain in lower case, or nullopt where the text is refused.
 */
#include "ai-core/pci_bus_id.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

struct BusCase {
  std::string name;
  // GoogleTest finds this friend by argument-dependent lookup, so a failing case prints its name
  // and not the raw bytes of the struct.
  friend void PrintTo(const BusCase& c, std::ostream* out) { *out << c.name; }
  std::string text;
  std::optional<std::string> normalized;
};

class PciBusId : public ::testing::TestWithParam<BusCase> {};

TEST_P(PciBusId, Normalizes) {
  EXPECT_EQ(normalize_pci_bus_id(GetParam().text), GetParam().normalized);
}

// A domain has four digits, padded to eight with zeros, or eight. Fields are hexadecimal: device
// 20 is 32, one past the highest, 1f, and functions stop at 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciBusId,
    ::testing::Values(BusCase{"short_domain", "0000:01:00.0", "00000000:01:00.0"},
                      BusCase{"long_domain", "00000000:01:00.0", "00000000:01:00.0"},
                      BusCase{"upper_case", "0000:0A:1F.7", "00000000:0a:1f.7"},
                      BusCase{"wide_domain", "ABCD0001:ff:00.1", "abcd0001:ff:00.1"},
                      BusCase{"device_32", "0000:01:20.0", std::nullopt},
                      BusCase{"function_8", "0000:01:00.8", std::nullopt},
                      BusCase{"one_digit_bus", "0000:1:00.0", std::nullopt},
                      BusCase{"three_parts", "0000:01:00", std::nullopt},
                      BusCase{"five_parts", "0000:01:00.0.0", std::nullopt},
                      BusCase{"six_digit_domain", "000000:01:00.0", std::nullopt},
                      BusCase{"not_hex", "0000:0g:00.0", std::nullopt},
                      BusCase{"signed", "0000:+1:00.0", std::nullopt},
                      BusCase{"empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin
