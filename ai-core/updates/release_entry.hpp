#pragma once
// The entry of one offered release in the release list.
#include <boost/describe.hpp>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"

namespace tavrin {

struct ReleaseEntry {
  std::string id;  // the version text again
  std::string version;
  json::Value notes;
  std::uint64_t size = 0;
  std::string target;
  std::string channel;
};
BOOST_DESCRIBE_STRUCT(ReleaseEntry, (), (id, version, notes, size, target, channel))

// What the entry takes of a release manifest.
template <class R>
concept ReleaseFields = requires(const R& release) {
  { release.version } -> std::convertible_to<std::string_view>;
  { release.size } -> std::convertible_to<std::uint64_t>;
  { release.target } -> std::convertible_to<std::string_view>;
};

// The member "notes" of the document the release came from, copied whole;
// null when the document is not an object or has none.
json::Value release_notes(const json::Value& document);

template <ReleaseFields R>
json::Value release_entry_value(const R& release, const json::Value& document, std::string_view channel) {
  const std::string version(std::string_view(release.version));
  return json::to_value(ReleaseEntry{version, version, release_notes(document), release.size,
                                     std::string(std::string_view(release.target)), std::string(channel)});
}

}  // namespace tavrin
