#pragma once
// One file of known size fetched from its source into its `.part` download
// file, resuming after the bytes an earlier attempt left there, and trying
// again by itself, with a `Range`, after a cut, a stall or a server's failure.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-server/catalog/catalog_source.hpp"
#include "ai-server/catalog/download_limits.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// A package and a file-set artifact differ only in how some failures are
// answered and in when the progress is reported.
enum class DownloadProfile { package, artifact };

struct DownloadRequest {
  std::string operation_id;
  std::string url;  // already through the address policy
  std::filesystem::path file;
  std::uint64_t expected_bytes = 0;
  std::uint64_t progress_base = 0;
  DownloadProfile profile = DownloadProfile::package;
  DownloadLimits limits;
  // What the source sends, where it lets a redirection lead and what an
  // answer's status means to it (DownloadRoute); none: no redirection is
  // followed, a 3xx is a failure as any other status.
  DownloadHeaders headers;
  std::function<Result<DownloadRoute>(std::string_view address)> redirect;
  std::function<std::optional<ApiError>(const platform::HttpClientHead& head)> refusal;
};

// The request for a file fetched along a source's route.
DownloadRequest routed_download(std::string operation_id, DownloadRoute route, std::filesystem::path file,
                                std::uint64_t expected_bytes, std::uint64_t progress_base, DownloadProfile profile,
                                DownloadLimits limits);

// The bytes the download file holds at the end. A body that ends early is
// no error here: the caller's size and digest check catches it.
boost::asio::awaitable<Result<std::uint64_t>> download_to_part_file(AppState& state, DownloadRequest request);

// The `content-range` a resumed request must carry, byte for byte.
std::string expected_content_range(std::uint64_t offset, std::uint64_t expected_bytes);

}  // namespace tavrin::server
