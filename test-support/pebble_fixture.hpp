#pragma once
// An ACME authority for tests: pebble with its DNS helper
// pebble-challtestsrv (every name resolves to 127.0.0.1; TXT records are set
// through its management port), on free loopback ports, with a listener
// certificate from a test authority of its own.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test_support {

struct PebbleOptions {
  // The port pebble validates HTTP-01 challenges at.
  unsigned short http_port = 0;
  // "NAME=value" beside the defaults (no validation sleep, no nonce
  // rejection, no authorization reuse); a later entry wins.
  std::vector<std::string> environment;
};

class PebbleFixture {
 public:
  // Nothing when a program is missing or pebble does not come up.
  static std::optional<PebbleFixture> start(const std::filesystem::path& folder, PebbleOptions options);
  PebbleFixture(PebbleFixture&&) noexcept;
  PebbleFixture& operator=(PebbleFixture&&) = delete;
  ~PebbleFixture();

  std::string directory_url() const;
  // The test authority of pebble's own listeners, for the ACME client.
  const std::filesystem::path& listener_root() const { return listener_root_; }
  // The root of the certificates pebble issues (new at every start).
  const std::filesystem::path& issuing_root() const { return issuing_root_; }
  unsigned short dns_management_port() const { return dns_management_port_; }

  // The TXT record of `name` at the DNS helper; false when it refused.
  bool set_txt(const std::string& name, const std::string& value) const;
  bool clear_txt(const std::string& name) const;

 private:
  PebbleFixture() = default;
  std::filesystem::path listener_root_;
  std::filesystem::path issuing_root_;
  unsigned short port_ = 0;
  unsigned short dns_management_port_ = 0;
  pid_t pebble_ = -1;
  pid_t dns_ = -1;
};

// pebble and pebble-challtestsrv on the path.
bool pebble_available();

}  // namespace tavrin::test_support
