#pragma once
// The words of the settings' access mode, the same in every output form.
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include <string_view>

#include "ai-core/json/record.hpp"

namespace tavrin {

// An access mode is described with exactly the words "local" and "network".
template <json::Words E>
consteval bool has_access_words() {
  using Words = boost::describe::describe_enumerators<E>;
  if constexpr (boost::mp11::mp_size<Words>::value != 2) {
    return false;
  } else {
    return std::string_view(boost::mp11::mp_at_c<Words, 0>::name) == "local" &&
           std::string_view(boost::mp11::mp_at_c<Words, 1>::name) == "network";
  }
}

template <json::Words AccessMode>
  requires(has_access_words<AccessMode>())
json::Value access_mode_value(AccessMode mode) {
  return json::to_value(mode);
}

}  // namespace tavrin
