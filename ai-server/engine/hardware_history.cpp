/*
 * Answers the history route by building the document under the history's lock and turning it into
 * a response after release.
 */
#include "ai-server/engine/hardware_history.hpp"

#include <mutex>

#include "ai-core/engine/resource_history.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> get_hardware_history(RouteInput input) {
  ResourceTelemetry& telemetry = *input.state.telemetry;
  resource_history::HistoryDocument document;
  {
    // One state of the history, never two.
    std::lock_guard lock(telemetry.history.mutex);
    // The clock is read under the lock too.
    document = resource_history::resource_history_document(telemetry.history.value, input.state.clock());
  }
  co_return json_record_response(200, document);
}

}  // namespace tavrin::server
