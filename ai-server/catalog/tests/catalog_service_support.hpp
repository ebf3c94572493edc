#pragma once
// A server state that talks to a fake catalog service over loopback HTTPS:
// its own authority, key pair and credential; the host name reaches the
// fake's port through a connect-to pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/state.hpp"
#include "test-support/catalog_fixtures.hpp"
#include "test-support/fake_https_service.hpp"

namespace tavrin::testing {

inline constexpr const char* catalog_host = "catalog.test";
inline constexpr const char* catalog_credential = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijklmn";

// The authority is made once per test program.
const test_support::TestCa& catalog_test_ca();

class CatalogServiceTest : public ::testing::Test {
 protected:
  CatalogServiceTest();

  // Points the client at another port (a closed one for "no service").
  void connect_to_port(std::uint16_t port);

  platform::testing::TempDir data;
  test_support::FakeHttpsService service{catalog_test_ca()};
  test_support::CatalogFixture fixture{service, catalog_host};
  server::AppState state;
};

}  // namespace tavrin::testing
