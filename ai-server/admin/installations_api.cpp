#include "ai-server/admin/installations_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ai-server/catalog/catalog_source.hpp"
#include "ai-server/catalog/installation.hpp"
#include "ai-server/catalog/installation_task.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// A plan's refusal is the caller's to mend, never a retry: space to free
// (507), an offer for another machine (400), or a state to change first,
// what is installed or what the catalog lacks (409).
Result<void> install_failure(const std::string& reason) {
  if (reason == "INSTALLATION_SPACE_REQUIRED") return fail(507, reason);
  if (reason == "PLATFORM_MISMATCH") return fail(400, reason);
  return fail(409, reason);
}

// A failed installation ends; one cut by the server's stop stays as it is, for
// the next start to go on with it.
void end_installation(AppState& state, const std::string& operation_id, const ApiError& error) {
  if (state.shutdown.cancelled()) return;
  finish_operation(state, operation_id, std::unexpected(error));
}

}  // namespace

KeptInstallationPlan kept_plan(const std::vector<Offer>& offers) {
  json::Array values;
  for (const auto& offer : offers) values.push_back(offer_to_json_value(offer));
  return KeptInstallationPlan{json::Value(std::move(values))};
}

asio::awaitable<void> run_install_operation(AppState state, std::string operation_id, std::vector<Offer> offers,
                                            DownloadLimits limits) {
  // Nothing is fetched, the engine neither, until every offer's files may be read.
  for (const auto& offer : offers) {
    auto checking = catalog_source(state).check_access(state, offer);
    if (auto access = co_await std::move(checking); !access) {
      end_installation(state, operation_id, access.error());
      co_return;
    }
  }
  // What an earlier attempt or run kept shows while the installation
  // prepares, as a resumed one showed it; what later components kept stays
  // counted under each one's progress, so that the sum never goes back.
  std::vector<std::uint64_t> kept;
  std::uint64_t kept_later = 0;
  for (const auto& offer : offers) {
    kept.push_back(installation_bytes_kept(state, offer));
    kept_later += kept.back();
  }
  std::uint64_t start_offset = 0;
  for (std::size_t step = 0; step < offers.size(); ++step) {
    kept_later -= kept[step];
    if (auto restarted = restart_operation_progress(state, operation_id, start_offset + kept_later, kept[step]);
        !restarted) {
      end_installation(state, operation_id, restarted.error());
      co_return;
    }
    Offer& offer = offers[step];
    const std::uint64_t bytes = offer.download_bytes;
    auto installed = co_await run_installation(state, operation_id, std::move(offer), limits);
    if (!installed) {
      end_installation(state, operation_id, installed.error());
      co_return;
    }
    start_offset += bytes;
  }
  json::Object result;
  result["installed"] = true;
  finish_operation(state, operation_id, json::Value(std::move(result)));
}

asio::awaitable<HttpResponse> start_installation(RouteInput input, installations::Install body) {
  auto plan = co_await plan_installation(input.state, body.offer, std::move(body.engine));
  if (!plan) co_return api_error_response(plan.error());
  if (plan->reason) co_return api_error_response(install_failure(*plan->reason).error());
  if (body.plan_token && *body.plan_token != plan->plan_token)
    co_return api_error_response(api_error_conflict("INSTALLATION_PLAN_CHANGED"));
  std::uint64_t total = 0;
  for (const auto& offer : plan->offers) total += offer.download_bytes;
  AppState task_state = input.state;
  auto started = start_operation(task_state, "install", body.offer, total, kept_plan(plan->offers));
  if (!started) co_return api_error_response(started.error());
  auto executor = co_await asio::this_coro::executor;
  const DownloadLimits limits = *task_state.download_limits;
  asio::co_spawn(executor, run_install_operation(std::move(task_state), *started, std::move(plan->offers), limits),
                 asio::detached);
  json::Object answer;
  answer["id"] = *started;
  co_return json_response(202, json::write_compact(answer));
}

void add_installation_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"POST", "/api/v1/installations", json_handler<installations::Install>(&start_installation)});
}

}  // namespace tavrin::server
