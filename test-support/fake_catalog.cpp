// The catalog service on loopback HTTPS for a run of the built server: one
// engine and two models published, signed by a key made at start. Prints the
// TAVRIN_TEST_* lines the test server needs, then CATALOG_READY, and serves
// until its standard input closes.
//
//   tavrin-fake-catalog --folder DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "test-support/catalog_fixtures.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/zip_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin::test_support;

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--folder") != 0) {
    std::fprintf(stderr, "usage: tavrin-fake-catalog --folder DIR\n");
    return 2;
  }
  const fs::path folder = argv[2];
  constexpr const char* host = "catalog.test";
  constexpr const char* credential = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefghijklmn";
  auto ca = make_test_ca(folder, {host});
  if (!ca) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  FakeHttpsService service(*ca);
  CatalogFixture fixture(service, host);

  EngineRelease engine;
  std::vector<ZipEntry> entries;
  for (const auto& file : engine.files)
    entries.push_back(unix_entry(file.path, file.content, file.mode == 493 ? 0100755 : 0100644));
  engine.package = make_zip(entries);
  ModelRelease medium;
  medium.model = "medium";
  medium.version = 3;
  medium.name = "Medium";
  medium.llm_id = "tavrin/medium-14b";
  fixture.put_lists({fixture.put_model(ModelRelease{}), fixture.put_model(medium)}, {fixture.put_engine(engine)});

  const fs::path key_file = folder / "keldo-key.pem";
  std::ofstream(key_file) << fixture.key().public_pem();
  std::cout << "TAVRIN_TEST_CA_FILE=" << ca->ca_file.string() << "\n"
            << "TAVRIN_TEST_CONNECT_TO=" << host << ":443:127.0.0.1:" << service.port() << "\n"
            << "TAVRIN_TEST_KELDO_HOST=" << host << "\n"
            << "TAVRIN_TEST_KELDO_CREDENTIAL=" << credential << "\n"
            << "TAVRIN_TEST_KELDO_KEY_ID=" << fixture.key().key_id() << "\n"
            << "TAVRIN_TEST_KELDO_PUBLIC_KEY_FILE=" << key_file.string() << "\n"
            << "CATALOG_READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
