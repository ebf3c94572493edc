/*
 * Checks the client for a chat server from its address and key up to real exchanges over a socket.
 * The first tests need no network: they look at URL checking, client building, the headers of a
 * prepared request and the mapping of transport failures to error codes. The fixture then sends
 * requests to a scripted peer, where each path gets its script before the client asks for it. The
 * last test runs discovery over TLS against an authority made for it. Failures come back as
 * ChatError values, some with an HTTP status and some without.
 */
#include "ai-chat/transport/server_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai-chat/transport/server_discovery.hpp"
#include "ai-chat/transport/tests/async_run.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/scripted_peer.hpp"

namespace {

using namespace tavrin;
using chat::ChatError;
using chat::testing::run_async;
using test_support::answer;
using test_support::ScriptedPeer;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;

// The connection is built first because it records whether there is a key, and the key is moved
// away in the next statement. value() throws if the client is refused, so pass only keys that
// should be accepted.
chat::ServerClientHandle client_for(const std::string& url, std::string key = {},
                                    chat::TransportSettings settings = {}) {
  chat::ConnectionInfo connection{"3f0e1a52-8f34-4c1e-9a53-0c6d8e1b2a47", url, !key.empty(), false};
  return chat::build_server_client(connection, std::move(key), settings).value();
}

TEST(ValidateServerUrl, NormalisesToTheOriginAndRefusesEveryOtherForm) {
  // An accepted address gets a lower-case scheme and host, loses its default port (443 for https,
  // 80 for http) and closing slash, is trimmed of blanks including U+3000 and U+00A0, and has a
  // non-ASCII host turned into its xn-- form. A path, query, fragment, user or password is refused
  // instead of cut off.
  const struct {
    std::string input;
    const char* origin;  // null: INVALID_SERVER_URL
  } cases[] = {
      {" HTTPS://Example.COM:443/ ", "https://example.com"},
      {"https://example.com", "https://example.com"},
      {"http://127.0.0.1:32180/", "http://127.0.0.1:32180"},
      {"http://localhost:80", "http://localhost"},
      {"\u3000http://[::1]:8080\u00a0", "http://[::1]:8080"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
      {"https://example.com/v1", nullptr},
      {"https://example.com/?a=1", nullptr},
      {"https://example.com/#top", nullptr},
      {"https://user@example.com/", nullptr},
      {"https://:pw@example.com/", nullptr},
      {"ftp://example.com/", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
      {"https://" + std::string(2041, 'a') + ".com/", nullptr},
      // 2049 bytes even though trimming would shorten it.
      {"https://example.com/" + std::string(2029, ' '), nullptr},
  };
  for (const auto& c : cases) {
    auto origin = chat::validate_server_url(c.input);
    if (c.origin) {
      ASSERT_TRUE(origin) << c.input;
      EXPECT_EQ(*origin, c.origin);
    } else {
      ASSERT_FALSE(origin) << c.input;
      EXPECT_EQ(origin.error(), chat::new_chat_error("INVALID_SERVER_URL"));
    }
  }
  // The address up to its slash is 20 bytes, so 20 + 2028 = 2048 is still taken while 20 + 2029 =
  // 2049 is refused above. The length is measured before trimming.
  EXPECT_EQ(chat::validate_server_url("https://example.com/" + std::string(2028, ' ')).value(), "https://example.com");
}

TEST(BuildServerClient, TakesKeysUpTo8192BytesWithoutLineBreaks) {
  chat::ConnectionInfo connection{"id", "http://127.0.0.1:1", true, false};
  EXPECT_TRUE(chat::build_server_client(connection, std::string(8192, 'k'), {}));
  // An empty key is accepted even though the connection is marked as having one.
  EXPECT_TRUE(chat::build_server_client(connection, "", {}));
  // A break at the start, in the middle or at the end is refused alike. The key goes into a header
  // line, which a CR or LF would end early.
  for (const std::string& key : {std::string(8193, 'k'), std::string("ab\rc"), std::string("\nabc"), std::string("abc\n")})
    EXPECT_EQ(chat::build_server_client(connection, key, {}).error().code, "INVALID_CLIENT_KEY");
}

TEST(ServerRequest, AddsTheKeyOrALiveSessionAndNothingElse) {
  auto client = client_for("http://127.0.0.1:1", "secret-key");
  // Names are compared with their case, and the first match is returned; nullopt tells a missing
  // header from an empty one.
  auto header = [](const chat::PreparedRequest& prepared, std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : prepared.request.headers)
      if (key == name) return value;
    return std::nullopt;
  };
  // The boolean asks for the admin session in place of the key, and the last number is the current
  // time that the session's end is compared with.
  auto plain = chat::server_request(*client, "GET", "/v1/models", false, 100);
  EXPECT_EQ(plain.request.url, "http://127.0.0.1:1/v1/models");
  EXPECT_EQ(header(plain, "Authorization"), "Bearer secret-key");
  EXPECT_EQ(header(plain, "User-Agent"), "Tavrin-AI-Chat/1.0.4");

  // The session ends at 100: at time 100 it has expired, at 99 it still counts.
  client->set_session(chat::AdminSession{"tok", "csrf", 100});
  // Expired at its own second: no credentials at all, never the key.
  auto expired = chat::server_request(*client, "POST", "/api/v1/settings", true, 100);
  EXPECT_FALSE(header(expired, "Cookie"));
  EXPECT_FALSE(header(expired, "Authorization"));
  auto get = chat::server_request(*client, "GET", "/api/v1/settings", true, 99);
  EXPECT_EQ(header(get, "Cookie"), "tavrin_session=tok");
  // The CSRF token goes with the methods that write, so a GET carries the cookie without it.
  EXPECT_FALSE(header(get, "X-CSRF-Token"));
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto write = chat::server_request(*client, method, "/api/v1/settings", true, 99);
    EXPECT_EQ(header(write, "Cookie"), "tavrin_session=tok");
    EXPECT_EQ(header(write, "X-CSRF-Token"), "csrf");
    EXPECT_FALSE(header(write, "Authorization"));
  }
}

TEST(MapHttpError, ClassifiesByPhaseTimeoutAndCertificateText) {
  using platform::HttpTransportFailure;
  const std::vector<std::string> certificate{"SSL peer certificate or SSH remote key was not OK",
                                             "SSL certificate problem: unable to get local issuer certificate"};
  // Eight unrelated texts push the telling one to ninth place, where it no longer counts: the
  // result is SERVER_UNREACHABLE and not a TLS error.
  std::vector<std::string> ninth(8, "something else");
  ninth.push_back("certificate");
  // The first flag is true while the connection is still being made, the second marks a timeout. A
  // timeout wins over certificate text. That text counts only before the connection stands, so the
  // same words with a broken body give CONNECTION_INTERRUPTED. Other failures are unreachable
  // before that point and interrupted after it.
  const struct {
    HttpTransportFailure failure;
    const char* code;
  } cases[] = {
      {{platform::HttpClientError::failed, true, false, certificate}, "SERVER_TLS_REJECTED"},
      {{platform::HttpClientError::failed, true, false, {"UnknownIssuer"}}, "SERVER_TLS_REJECTED"},
      {{platform::HttpClientError::broken_body, false, false, certificate}, "CONNECTION_INTERRUPTED"},
      {{platform::HttpClientError::timed_out, false, true, certificate}, "SERVER_TIMEOUT"},
      {{platform::HttpClientError::timed_out, true, true, {"Connection timed out"}}, "SERVER_TIMEOUT"},
      {{platform::HttpClientError::connect_failed, true, false, {"Couldn't connect to server"}}, "SERVER_UNREACHABLE"},
      {{platform::HttpClientError::failed, true, false, ninth}, "SERVER_UNREACHABLE"},
      {{platform::HttpClientError::failed, false, false, {}}, "CONNECTION_INTERRUPTED"},
  };
  for (const auto& c : cases) {
    const ChatError error = chat::map_http_error(c.failure);
    EXPECT_EQ(error.code, c.code);
    // These failures hold no HTTP reply, so there is no status to report.
    EXPECT_FALSE(error.status);
  }
}

// Each test gets its own peer and io_context, so scripts and recorded requests do not carry over
// from one test to the next.
class ExchangeTest : public ::testing::Test {
 protected:
  // Waits until the request has finished, so the tests read as plain calls. cancel stays null for
  // a request that nobody cancels; a token that is passed must outlive the call.
  chat::ChatResult<json::Value> exchange(const chat::ServerClient& client, const char* method, const char* path,
                                         std::optional<json::Value> body = std::nullopt,
                                         chat::CancelToken* cancel = nullptr) {
    return run_async(io_, chat::execute_capped_request(client, method, path, std::move(body), false, cancel));
  }
  boost::asio::io_context io_;
  ScriptedPeer peer_;
};

TEST_F(ExchangeTest, SendsItsAgentAndTheKeyOnlyWhenThereIsOne) {
  peer_.on("/v1/models", answer(200, R"({"data":[]})"));
  // The client handle is a temporary that lives to the end of the full expression, which is long
  // enough because exchange waits for the reply.
  ASSERT_TRUE(exchange(*client_for(peer_.url()), "GET", "/v1/models"));
  ASSERT_TRUE(exchange(*client_for(peer_.url(), "k1"), "POST", "/v1/models", json::Value(json::Object{{"a", 1}})));
  const auto seen = peer_.requests_for("/v1/models");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) EXPECT_EQ(request.header("user-agent"), "Tavrin-AI-Chat/1.0.4");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_EQ(seen[1].header("authorization"), "Bearer k1");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
}

TEST_F(ExchangeTest, ReadsRepliesByTheExchangeRules) {
  // With its two quotes the string is exactly max_reply_bytes long and passes; the /over case adds
  // one byte.
  const std::string big(chat::max_reply_bytes - 2, 'x');
  // A 302 without a body counts as a redirect, one with a JSON body as a failed request. An empty
  // body is an error even for 204. A server's error code is passed on up to 128 characters, the
  // empty one included; 129 characters or a hyphen give SERVER_REQUEST_FAILED. The reply that is
  // too large reports no status.
  const struct {
    const char* path;
    test_support::Script script;
    std::optional<ChatError> error;
  } cases[] = {
      {"/moved", answer(302, "", {{"Location", "/target"}}), ChatError{"SERVER_REDIRECT_REFUSED", 302}},
      {"/moved-json", answer(302, "{}", {{"Location", "/target"}}), ChatError{"SERVER_REQUEST_FAILED", 302}},
      {"/empty", answer(204, ""), ChatError{"INVALID_SERVER_RESPONSE", 204}},
      {"/empty-200", answer(200, ""), ChatError{"INVALID_SERVER_RESPONSE", 200}},
      {"/trailing", answer(200, "{} x"), ChatError{"INVALID_SERVER_RESPONSE", 200}},
      {"/https", answer(426, R"({"error":{"code":"HTTPS_REQUIRED"}})"), ChatError{"HTTPS_REQUIRED", 426}},
      {"/hyphen", answer(400, R"({"error":{"code":"BAD-CODE"}})"), ChatError{"SERVER_REQUEST_FAILED", 400}},
      {"/long", answer(400, R"({"error":{"code":")" + std::string(129, 'A') + "\"}}"),
       ChatError{"SERVER_REQUEST_FAILED", 400}},
      {"/long-ok", answer(400, R"({"error":{"code":")" + std::string(128, 'A') + "\"}}"),
       ChatError{std::string(128, 'A'), 400}},
      {"/blank", answer(409, R"({"error":{"code":""}})"), ChatError{"", 409}},
      {"/exact", answer(200, "\"" + big + "\""), std::nullopt},
      {"/over", answer(200, "\"" + big + "x\""), ChatError{"SERVER_RESPONSE_TOO_LARGE", std::nullopt}},
  };
  for (const auto& c : cases) peer_.on(c.path, c.script);
  auto client = client_for(peer_.url());
  for (const auto& c : cases) {
    auto reply = exchange(*client, "GET", c.path);
    if (c.error) {
      ASSERT_FALSE(reply) << c.path;
      EXPECT_EQ(reply.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(reply) << c.path << " " << reply.error().code;
    }
  }
  // Both 302 replies name this path, so an empty record shows that neither was followed.
  EXPECT_TRUE(peer_.requests_for("/target").empty());
}

TEST_F(ExchangeTest, ShortensEveryExchangeButTheResponsesOnesAndEndsAtOnceWhenCancelled) {
  // 700 ms lies above the short limit of 200 ms set below, so the same delay tells a shortened
  // exchange from one that is not.
  auto slow = [](const ScriptedRequest&, ScriptedReply& reply) {
    reply.pause(std::chrono::milliseconds(700));
    reply.head(200, {}, 2);
    reply.send("{}");
  };
  peer_.on("/api/v1/capabilities", slow);
  peer_.on("/v1/responses/input_tokens", slow);
  chat::TransportSettings settings;
  settings.short_limit = std::chrono::milliseconds(200);
  auto client = client_for(peer_.url(), "", settings);
  EXPECT_EQ(run_async(io_, chat::discover_server(*client)).error(), chat::new_chat_error("SERVER_TIMEOUT"));
  EXPECT_TRUE(exchange(*client, "POST", "/v1/responses/input_tokens", json::Value(json::Object{})));

  // A stalled reply: the wait ends with the cancellation, not the reply.
  peer_.on("/stall", [](const ScriptedRequest&, ScriptedReply& reply) {
    // Ten bytes are announced and none sent, so the client is left waiting for the body when the
    // token is cancelled after about 100 ms.
    reply.head(200, {}, 10);
    reply.pause(std::chrono::seconds(30));
  });
  chat::CancelToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  // This client is built with default settings, so the 200 ms limit above does not apply to it and
  // cannot be what ends the wait.
  auto cancelled = exchange(*client_for(peer_.url()), "GET", "/stall", std::nullopt, &cancel);
  // Joined before the check, so the thread is done with the token before that goes out of scope.
  canceller.join();
  EXPECT_EQ(cancelled.error(), chat::new_chat_error("REQUEST_CANCELLED"));
}

TEST_F(ExchangeTest, ClassifiesARefusedConnectionAndACutReply) {
  // A port nobody listens on: this peer's, once it has gone.
  std::string gone;
  {
    // The address is kept outside the block, while the peer is destroyed at its end and gives up
    // the port.
    ScriptedPeer closed;
    gone = closed.url();
  }
  EXPECT_EQ(exchange(*client_for(gone), "GET", "/v1/models").error(), chat::new_chat_error("SERVER_UNREACHABLE"));
  peer_.on("/cut", [](const ScriptedRequest&, ScriptedReply& reply) {
    // Of 100 announced bytes 5 arrive. The missing rest makes this an interrupted connection and
    // not a reply with invalid JSON.
    reply.head(200, {}, 100);
    reply.send("{\"a\":");
  });
  EXPECT_EQ(exchange(*client_for(peer_.url()), "GET", "/cut").error(), chat::new_chat_error("CONNECTION_INTERRUPTED"));
}

class TlsTest : public ::testing::Test {
 protected:
  // Runs once for the whole test class, so its tests share one authority. ca_ is empty if none
  // could be made, so a test must check it before use.
  static void SetUpTestSuite() { ca_ = test_support::make_test_ca(tavrin::testing::temp_folder("chat-tls-ca"), {"localhost"}); }
  static inline std::optional<test_support::TestCa> ca_;
};

TEST_F(TlsTest, RefusesAPrivateAuthorityWithTheBuiltInRootsAndTakesItThroughTheTestSeam) {
  ASSERT_TRUE(ca_) << "openssl could not make the test authority";
  test_support::FakeHttpsService service(*ca_);
  service.put("/v1/models", test_support::Resource{200, R"({"object":"list","data":[{"id":"m"}]})"});
  const std::string url = "https://127.0.0.1:" + std::to_string(service.port());
  boost::asio::io_context io;
  // Default settings leave the built-in roots, which do not know the authority just made.
  auto refused = run_async(io, chat::discover_server(*client_for(url)));
  EXPECT_EQ(refused.error(), chat::new_chat_error("SERVER_TLS_REJECTED"));

  std::ifstream pem(ca_->ca_file);
  std::stringstream text;
  text << pem.rdbuf();
  chat::TransportSettings settings;
  // The setting takes the certificate text itself and not a path, which is why the file is read
  // whole above.
  settings.extra_roots_for_tests = text.str();
  auto accepted = run_async(io, chat::discover_server(*client_for(url, "", settings)));
  ASSERT_TRUE(accepted) << accepted.error().code;
  // The service offers no inference entry for m, so the model gets the default fields.
  EXPECT_EQ(json::write_compact(accepted->at("models")),
            R"([{"id":"m","can_submit":true,"capabilities":{},"attachments":{}}])");
}

}  // namespace
