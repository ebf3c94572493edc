#pragma once
// The plan of an installation: which model and engine, what is downloaded,
// whether the disks hold it and whether it may start, with a token over the
// decisions that matter so that an installation can refuse a changed plan.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

struct InstallationPlan {
  std::vector<Offer> offers;  // the engine (unless reused), then the model
  std::string plan_token;     // 64 lower-case hex digits
  std::optional<std::string> reason;
  json::Value preview;
};

// The catalog's engines for this platform that the offer names, newest first.
std::vector<Offer> compatible_engine_offers(const Catalog& catalog, const Offer& offer);

// UNKNOWN_OFFER (400), INCOMPATIBLE_ENGINE (400), the catalog load's own
// errors, STORAGE_UNAVAILABLE (500) when the capacity task fails. A reason
// is no error: the plan carries it.
boost::asio::awaitable<Result<InstallationPlan>> plan_installation(const AppState& state, std::string offer_id,
                                                                   std::optional<std::string> engine_id);

}  // namespace tavrin::server
