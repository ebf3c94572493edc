/*
 * Joins a server state to the fake catalog service: the constructor fills in the storage root and
 * the fixture's key, then builds an HTTP client that can be rebuilt later for another port.
 */
#include "ai-server/catalog/tests/catalog_service_support.hpp"

#include <unistd.h>

namespace tavrin::testing {

const test_support::TestCa& catalog_test_ca() {
  return test_support::process_test_ca(std::string(catalog_host));
}

CatalogServiceTest::CatalogServiceTest() : state(make_test_state(data.path())) {
  state.paths->storage.root = data.path().string();
  state.keldo = std::make_shared<const server::KeldoSettings>(server::KeldoSettings{
      catalog_host, catalog_credential, fixture.key().key_id(), fixture.key().public_pem(), ""});
  connect_to_port(service.port());
}

void CatalogServiceTest::connect_to_port(std::uint16_t port) {
  platform::HttpClientOptions options;
  options.ca_file = catalog_test_ca().ca_file.string();
  // URLs keep the catalog host and port 443; just the connection is redirected to loopback.
  options.connect_to = {std::string(catalog_host) + ":443:127.0.0.1:" + std::to_string(port)};
  state.http_client = std::make_shared<const platform::HttpClient>(*platform::HttpClient::create(options));
}

}  // namespace tavrin::testing
