#pragma once
// The management API's window on the job queue: the list, a submission in
// the server's own form, one job with its result, and the two cancels.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "ai-core/jobs/job_records.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> handle_list_jobs(RouteInput input);
boost::asio::awaitable<HttpResponse> handle_submit_job(RouteInput input, Submission submission);
boost::asio::awaitable<HttpResponse> handle_get_job(RouteInput input);
boost::asio::awaitable<HttpResponse> handle_cancel_job(RouteInput input);
boost::asio::awaitable<HttpResponse> handle_admin_cancel_job(RouteInput input);

// The jobs API, the job event stream and the chat-completions route.
void add_job_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
