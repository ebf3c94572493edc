#pragma once
// POST /api/v1/network/firewall-plan: a fresh diagnostic turned into a
// short-lived plan file with a keyed MAC, and the elevated command that
// applies it.
#include <boost/asio/awaitable.hpp>

#include "ai-core/network/firewall_records.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

inline constexpr std::size_t live_plan_limit = 10;
inline constexpr std::size_t plan_scan_limit = 64;
inline constexpr std::size_t plan_read_limit = 32 * 1024;

boost::asio::awaitable<HttpResponse> create_firewall_plan(RouteInput input, PlanRequest request);

}  // namespace tavrin::server
