/*
 * Checks that the server hands out its OpenAPI document byte for byte as the file named by
 * TAVRIN_OPENAPI_DOCUMENT, to callers without credentials even though a password is set. The first
 * two tests push requests straight through the router, which lets them see the lent body and the
 * exact header count. The last one starts a local HTTP server around the same router, because what
 * HEAD puts on the wire shows only there.
 */
#include "ai-server/front_door/openapi_document.hpp"

#include <gtest/gtest.h>

#include <strings.h>

#include <fstream>
#include <iterator>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/test_paths.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;

// The router as the server builds it, over a state whose password is set.
struct PasswordSetDoor {
  // The published security record is copied, changed and put back as a whole. That happens before
  // any router exists, so no request can see the state without its password.
  AppState state = [] {
    AppState made = make_test_state(temp_folder("openapi"));
    Security security = *made.security_snapshot();
    security.password_hash = "$argon2id$set";
    made.shared->value.security.replace(security);
    return made;
  }();

  // Builds a fresh router for each call and runs its coroutine to the end, so a test gets a plain
  // answer and calls share nothing but the state.
  HttpResponse send(std::string method, std::string target, Headers headers = {}) {
    return run_sync(build_router(state)(make_request(std::move(method), std::move(target), std::move(headers))));
  }
};

TEST(OpenApiDocument, AnsweredToAnonymousCallersAsTheBuiltBytes) {
  PasswordSetDoor door;
  std::ifstream in(TAVRIN_OPENAPI_DOCUMENT, std::ios::binary);
  // A file that cannot be opened also reads as empty, so the assertion below catches a wrong path
  // before the comparison.
  const std::string built(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(openapi_document(), built);

  for (const char* method : {"GET", "HEAD"}) {
    const HttpResponse answer = door.send(method, "/api/v1/openapi.json");
    EXPECT_EQ(answer.status, 200u) << method;
    EXPECT_EQ(answer.header("content-type"), "application/json") << method;
    for (const auto& [name, value] : expected_fixed_headers) EXPECT_EQ(answer.header(name), value) << method << name;
    // The handler's one header beside the five the front door adds.
    EXPECT_EQ(answer.headers.size(), 1u + std::size(expected_fixed_headers)) << method;
    ASSERT_TRUE(answer.static_body) << method;
    // Compares addresses, not text: equal pointers show that the answer points into the document's
    // own storage.
    EXPECT_EQ(answer.static_body->data(), openapi_document().data()) << method << ": the bytes are lent, not copied";
  }
  const auto parsed = json::parse_value(openapi_document());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("openapi").as_string(), "3.1.0");
  EXPECT_EQ(parsed->at("info").at("version").as_string(), shipped_server_version);
}

TEST(OpenApiDocument, OnlyTheExactPathAndGetAnswer) {
  PasswordSetDoor door;
  struct Case {
    std::string method, target;
    unsigned status;
    std::string code;
  } cases[] = {
      {"GET", "/API/v1/openapi.json", 404, "NOT_FOUND"},
      {"GET", "/api/v1/openapi.json/", 404, "NOT_FOUND"},
      {"GET", "/api/v1/openapi", 404, "NOT_FOUND"},
      {"DELETE", "/api/v1/openapi.json", 405, "METHOD_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    // The JSON type is there for the DELETE case: without it the body-type step would answer 415
    // before the router could answer 405.
    const HttpResponse answer = door.send(c.method, c.target, {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(error_code(answer), c.code) << c.method << " " << c.target;
  }
  // The query takes no part in matching; the handler reads none of the request.
  const HttpResponse with_query = door.send("GET", "/api/v1/openapi.json?x=1", {{"Cookie", "tavrin_session=nothing"}});
  EXPECT_EQ(with_query.status, 200u);
  EXPECT_EQ(with_query.body_bytes(), openapi_document());
}

TEST(OpenApiDocument, OverHttpHeadSendsTheHeadersWithoutTheBody) {
  PasswordSetDoor door;
  LocalServer server(build_router(door.state));
  const auto get = run_curl({server.url("/api/v1/openapi.json")});
  const auto again = run_curl({server.url("/api/v1/openapi.json")});
  const auto head = run_curl({"-I", server.url("/api/v1/openapi.json")});
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, openapi_document());
  EXPECT_EQ(again.body, get.body);
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // The length test comes first because strncasecmp compares just 14 characters and would accept a
  // longer name with the same beginning. A missing header gives an empty string, which equals no
  // size.
  auto content_length = [](const CurlResult& answer) {
    for (const auto& [name, value] : answer.headers)
      if (name.size() == 14 && strncasecmp(name.c_str(), "content-length", 14) == 0) return value;
    return std::string();
  };
  EXPECT_EQ(content_length(head), std::to_string(openapi_document().size()));
}

}  // namespace
