#pragma once
// The management API of a built server whose HTTPS is being changed: asked
// over plain HTTP while that is served, over HTTPS for the domain once plain
// HTTP answers 426; the TLS change and the operation it starts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace tavrin::testing {

struct TlsManagement {
  unsigned short http_port = 0;
  unsigned short https_port = 0;
  std::string domain;
  // The root the HTTPS certificate chains to.
  std::filesystem::path ca_file;
  // How long an operation may run before it counts as lost.
  std::chrono::milliseconds operation_deadline = std::chrono::seconds(10);

  CurlResult plain(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::vector<std::string>& headers = {}) const;
  CurlResult secure(const std::string& version, const std::string& path,
                    const std::vector<std::string>& extra = {}) const;
  // Over whichever of the two serves the management API.
  CurlResult manage(const std::string& method, const std::string& path, const std::string& body = "") const;
  // The operation's final record; empty when it is still running at the deadline.
  json::Object await_operation(const std::string& id) const;
  // PUT /api/v1/tls with this body; the operation's error, "" once it
  // completed (its result then in `result`), or "HTTP <status> <code>" when
  // the request was refused.
  std::string change(const std::string& body, json::Value* result = nullptr) const;
};

// The error code of a JSON error answer; "" for any other body.
std::string error_of(const CurlResult& result);

}  // namespace tavrin::testing
