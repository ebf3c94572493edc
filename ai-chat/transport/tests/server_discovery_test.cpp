/*
 * Checks how the replies of a chat server are joined into one description of it, and how a model
 * from that description is accepted for use. Discovery asks for the capabilities before the model
 * list, and for inference entries where the capabilities name the expected path. Its result is one
 * JSON value, which require_submittable_model searches by id; check_image_input judges a single
 * model entry. Routes are scripted on a peer, and a test may script a route again between two
 * calls of discover to see another outcome.
 */
#include "ai-chat/transport/server_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "ai-chat/transport/tests/async_run.hpp"
#include "test-support/scripted_peer.hpp"

namespace {

using namespace tavrin;
using chat::testing::run_async;
using test_support::answer;

class DiscoveryTest : public ::testing::Test {
 protected:
  // Builds a new client for each call, so no client state carries over from an earlier discovery,
  // while the peer keeps its scripts and recorded requests. The id given here comes back as
  // connection_id in the document.
  chat::ChatResult<json::Value> discover() {
    chat::ConnectionInfo connection{"c0d4c9a1-1b2f-4e0a-8f3e-2d6b1c9e7a55", peer_.url(), false, false};
    auto client = chat::build_server_client(connection, "", {}).value();
    return run_async(io_, chat::discover_server(*client));
  }
  boost::asio::io_context io_;
  test_support::ScriptedPeer peer_;
};

TEST_F(DiscoveryTest, JoinsListedModelsWithTheirInferenceEntriesInListOrder) {
  // The path is what leads discovery to the inference entries; the extra member x must come
  // through unchanged.
  peer_.on("/api/v1/capabilities", answer(200, R"({"inference_models":{"path":"/api/v1/inference/models"},"x":1})"));
  peer_.on("/api/v1/inference/models",
           answer(200, R"({"data":[{"id":"b","can_submit":false},{"id":"only-here"},{"id":"a","can_submit":true,"attachments":{"images":"supported"}}]})"));
  // The result keeps this order and the repeated a. An inference entry with the same id replaces
  // the listed one, c has none and gets defaults, and only-here is dropped because it is not
  // listed.
  peer_.on("/v1/models", answer(200, R"({"object":"list","data":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"a"}]})"));
  auto document = discover();
  ASSERT_TRUE(document) << document.error().code;
  // Compared as text, so the order of the members counts too.
  EXPECT_EQ(json::write_compact(*document),
            R"({"capabilities":{"inference_models":{"path":"/api/v1/inference/models"},"x":1},"models":[)"
            R"({"id":"a","can_submit":true,"attachments":{"images":"supported"}},{"id":"b","can_submit":false},)"
            R"({"id":"c","can_submit":true,"capabilities":{},"attachments":{}},)"
            R"({"id":"a","can_submit":true,"attachments":{"images":"supported"}}],"connected":true,)"
            R"("connection_id":"c0d4c9a1-1b2f-4e0a-8f3e-2d6b1c9e7a55"})");
  EXPECT_EQ(chat::require_submittable_model(*document, "b").error().code, "MODEL_NOT_READY");
  EXPECT_EQ(chat::require_submittable_model(*document, "zzz").error().code, "MODEL_NOT_AVAILABLE");
  // c was filled in with can_submit true, so it passes although the server said nothing of its
  // readiness.
  EXPECT_TRUE(chat::require_submittable_model(*document, "c"));
}

TEST_F(DiscoveryTest, ToleratesAMissingCapabilityRouteAndSkipsAnotherModelPath) {
  peer_.on("/v1/models", answer(200, R"({"data":[{"id":"m"}]})"));
  auto without = discover();
  ASSERT_TRUE(without);
  // No script answers the capability route here: discovery still succeeds and puts null in its
  // place.
  EXPECT_TRUE(without->at("capabilities").is_null());
  // The closing slash makes this a different path. Discovery still succeeds, but asks neither for
  // the path given nor for the usual one.
  peer_.on("/api/v1/capabilities", answer(200, R"({"inference_models":{"path":"/api/v1/inference/models/"}})"));
  ASSERT_TRUE(discover());
  EXPECT_TRUE(peer_.requests_for("/api/v1/inference/models").empty());
  EXPECT_TRUE(peer_.requests_for("/api/v1/inference/models/").empty());
}

TEST_F(DiscoveryTest, EndsOnTheFirstFailureAndRefusesForeignLists) {
  // A 401 is a failure, unlike a missing route: its code and status are passed on and the model
  // list is not asked for.
  peer_.on("/api/v1/capabilities", answer(401, R"({"error":{"code":"ACCESS_DENIED"}})"));
  EXPECT_EQ(discover().error(), (chat::ChatError{"ACCESS_DENIED", 401}));
  EXPECT_TRUE(peer_.requests_for("/v1/models").empty());

  // From here on the capability route counts as missing. Its body is not JSON and must not matter,
  // so the codes below come from the model list.
  peer_.on("/api/v1/capabilities", answer(404, "not json"));
  // data must be an array, and one id that is not a string refuses the whole list, even after a
  // good entry.
  const struct {
    std::string models;
    const char* code;
  } cases[] = {
      {R"({"data":{}})", "SERVER_INCOMPATIBLE"},
      {R"({"data":[{"id":"a"},{"id":7}]})", "SERVER_INCOMPATIBLE"},
  };
  for (const auto& c : cases) {
    peer_.on("/v1/models", answer(200, c.models));
    EXPECT_EQ(discover().error().code, c.code) << c.models;
  }
  // Writes a list with the ids m0, m1 and so on, so the entries are valid and their number alone
  // decides: 10,000 pass, 10,001 do not.
  auto many = [](std::size_t count) {
    std::string text = R"({"data":[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += R"({"id":"m)";
      text += std::to_string(i);
      text += "\"}";
    }
    return text + "]}";
  };
  peer_.on("/v1/models", answer(200, many(10'000)));
  EXPECT_TRUE(discover());
  peer_.on("/v1/models", answer(200, many(10'001)));
  EXPECT_EQ(discover().error().code, "DISCOVERY_TOO_LARGE");
}

TEST(RequireSubmittableModel, RefusesOnlyTheBooleanFalse) {
  // The text "false" and null are not the boolean, so both models pass. A null document is treated
  // as one that lacks the model, not as a special error.
  auto document = json::parse_value(R"({"models":[{"id":"s","can_submit":"false"},{"id":"n","can_submit":null},7]})").value();
  EXPECT_TRUE(chat::require_submittable_model(document, "s"));
  EXPECT_TRUE(chat::require_submittable_model(document, "n"));
  EXPECT_EQ(chat::require_submittable_model(json::Value(nullptr), "s").error().code, "MODEL_NOT_AVAILABLE");
}

// Every turn is counted exactly first, so an image is offered only where the server can count it.
TEST(CheckImageInput, TakesImagesOnlyWhereTheServerCanCountThemExactly) {
  // Fits a request that leaves reasoning out: image domain, empty settings, omission tested and
  // exact counting supported, all in one profile.
  const std::string counted_plain =
      R"({"domain":"images","settings":{},"omission":"tested","capabilities":{"tokens.count_exact":"supported"}})";
  // Fits a request with the effort none; its omission says not-tested, which does not matter
  // there.
  const std::string counted_none =
      R"({"domain":"images","settings":{"reasoning_effort":"none"},"omission":"not-tested","capabilities":{"tokens.count_exact":"supported"}})";
  // Differs from the first profile in its domain alone, so it must not vouch for images.
  const std::string text_only =
      R"({"domain":"text","settings":{},"omission":"tested","capabilities":{"tokens.count_exact":"supported"}})";
  // Goes straight after the images value: it starts with a comma and closes the attachments
  // object, which the pieces added after it rely on.
  const std::string qualified = R"(,"requires_image_count_qualification":true})";
  const std::string none = R"(,"reasoning":{"efforts":["medium","none"]})";
  // One fitting profile is enough, as the list with a text and an image profile shows. An images
  // value other than supported fails first: the unknown case has a fitting profile and still gives
  // MODEL_IMAGE_UNAVAILABLE.
  const struct {
    std::string entry;
    const char* code;  // empty: taken
  } cases[] = {
      // What the server says of images decides alone when it asks for no qualified count.
      {R"({"attachments":{"images":"supported"}})", ""},
      {R"({"attachments":{"images":"supported","requires_image_count_qualification":false}})", ""},
      {R"({"attachments":{"images":"unknown","requires_image_count_qualification":true},"qualification":{"profiles":[)" +
           counted_plain + "]}}",
       "MODEL_IMAGE_UNAVAILABLE"},
      {R"({"attachments":null})", "MODEL_IMAGE_UNAVAILABLE"},
      // A model without signed capability data: the server's images are "supported", its counts never exact.
      {R"({"attachments":{"images":"supported")" + qualified + R"(,"qualification":null})", "IMAGE_COUNT_UNQUALIFIED"},
      {R"({"attachments":{"images":"supported")" + qualified + R"(,"qualification":{"profiles":[)" + text_only + "]}}",
       "IMAGE_COUNT_UNQUALIFIED"},
      {R"({"attachments":{"images":"supported")" + qualified + R"(,"qualification":{"profiles":[)" + text_only + "," +
           counted_plain + "]}}",
       ""},
      // Tested with reasoning left out, but not counted exactly; or counted, but not tested so.
      {R"({"attachments":{"images":"supported")" + qualified +
           R"(,"qualification":{"profiles":[{"domain":"images","settings":{},"omission":"tested","capabilities":{"tokens.count_exact":"unsupported"}}]}})",
       "IMAGE_COUNT_UNQUALIFIED"},
      {R"({"attachments":{"images":"supported")" + qualified +
           R"(,"qualification":{"profiles":[{"domain":"images","settings":{},"omission":"not-tested","capabilities":{"tokens.count_exact":"supported"}}]}})",
       "IMAGE_COUNT_UNQUALIFIED"},
      // The requests carry the effort "none" for a model that offers it: only a profile of that effort counts.
      {R"({"attachments":{"images":"supported")" + qualified + none + R"(,"qualification":{"profiles":[)" + counted_plain +
           "]}}",
       "IMAGE_COUNT_UNQUALIFIED"},
      {R"({"attachments":{"images":"supported")" + qualified + none + R"(,"qualification":{"profiles":[)" + counted_none +
           "]}}",
       ""},
      {R"({"attachments":{"images":"supported")" + qualified + R"(,"qualification":{"profiles":[)" + counted_none + "]}}",
       "IMAGE_COUNT_UNQUALIFIED"},
  };
  for (const auto& c : cases) {
    const auto entry = json::parse_value(c.entry);
    // The entries are pasted together from pieces, so a slip in the JSON is reported here with its
    // text and not mistaken for a refusal.
    ASSERT_TRUE(entry) << c.entry;
    const auto taken = chat::check_image_input(*entry);
    // Success is turned into an empty code, so both outcomes share one comparison.
    EXPECT_EQ(taken ? std::string() : taken.error().code, c.code) << c.entry;
  }
}

}  // namespace
