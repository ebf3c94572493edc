/*
 * Checks how chat request bodies with images are accepted or refused, and three smaller functions:
 * the marker search, the model list and the reasoning efforts. The image tests put JSON fragments
 * together into a whole body, run validate_image_inputs on it and compare the error code, with an
 * empty text meaning success. The marker is looked for through the whole body before images are
 * counted, so fixtures must be free of it unless the test is about it.
 */
#include "ai-core/engine/image_inputs.hpp"

#include <gtest/gtest.h>

#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

using test_helpers::parse;

// These three URLs pass in AcceptedImages, so a refusal in the table comes from what the case
// changes about them.
constexpr std::string_view png = "data:image/png;base64,iVBORw0KGgo=";        // the signature alone
constexpr std::string_view png_more = "data:image/png;base64,iVBORw0KGgpBQg==";
constexpr std::string_view jpeg = "data:image/jpeg;base64,/9j/4A==";
constexpr std::string_view marker = "<__media__>";

// detail is inserted as raw JSON: a text needs its own quotes, and "null" gives a JSON null. An
// empty detail leaves the member out altogether, which is a different case for the validator.
std::string image_part(std::string_view url, std::string_view detail = "") {
  std::string part = R"({"type":"image_url","image_url":{"url":")" + std::string(url) + "\"";
  if (!detail.empty()) part += R"(,"detail":)" + std::string(detail);
  // The two braces close the inner image_url object and the part itself.
  return part + "}}";
}

// The parts are followed by a fixed text part with a leading comma, so the list must not be empty,
// or the content would begin with a comma and fail to parse.
json::Value body_with(const std::vector<std::string>& parts) {
  std::string content;
  for (const auto& part : parts) content += (content.empty() ? "" : ",") + part;
  return parse(R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":[)" +
               content + R"(,{"type":"text","text":"what is this?"}]}]})");
}

Result<void> check(const std::vector<std::string>& parts) { return validate_image_inputs(body_with(parts), marker); }

// Turning success into "" lets a failed comparison print the code that came back.
std::string code(const Result<void>& result) { return result ? "" : result.error().code; }

TEST(ImageInputs, AcceptedImages) {
  EXPECT_EQ(code(check({image_part(png)})), "");
  EXPECT_EQ(code(check({image_part(jpeg, R"("auto")"), image_part(png_more)})), "");
  // Four images are the most that pass, and repeating the same image is allowed.
  EXPECT_EQ(code(check({image_part(png), image_part(png), image_part(jpeg), image_part(jpeg)})), "");
}

// Five images and none at all share one code, so the accepted count runs from 1 to 4. A detail of
// null is refused although a missing one is accepted. The last two rows hold the same faults in
// opposite order and get different codes.
TEST(ImageInputs, RefusedImagesTable) {
  const struct {
    std::vector<std::string> parts;
    std::string code;
  } cases[] = {
      {{image_part(png), image_part(png), image_part(png), image_part(png), image_part(png)},
       "UNSUPPORTED_IMAGE_COUNT"},
      {{R"({"type":"text","text":"no image"})"}, "UNSUPPORTED_IMAGE_COUNT"},
      {{image_part(png, R"("high")")}, "UNSUPPORTED_IMAGE_DETAIL"},
      {{image_part(png, "null")}, "UNSUPPORTED_IMAGE_DETAIL"},
      {{image_part("data:image/webp;base64,UklGRg==")}, "INVALID_IMAGE"},
      {{image_part("https://example.test/cat.png")}, "INVALID_IMAGE"},
      {{image_part("data:image/jpg;base64,/9j/4A==")}, "INVALID_IMAGE"},
      {{image_part("data:image/png;base64,iVBORw0KGgo")}, "INVALID_IMAGE"},       // final "=" missing
      {{image_part("data:image/png;base64,iVBORw0KGgp=")}, "INVALID_IMAGE"},      // trailing bits set
      {{image_part("data:image/png;base64,iVBORw0KGg==")}, "INVALID_IMAGE"},      // signature cut short
      {{image_part("data:image/jpeg;base64,iVBORw0KGgo=")}, "INVALID_IMAGE"},     // PNG bytes
      {{image_part("data:image/png;base64,")}, "INVALID_IMAGE"},
      {{image_part("data:image/png;base64")}, "INVALID_IMAGE"},
      {{R"({"type":"image_url","image_url":{"url":7}})"}, "INVALID_IMAGE"},
      {{R"({"type":"image_url"})"}, "INVALID_IMAGE"},
      {{R"({"type":"image_url","image_url":"data:image/png;base64,iVBORw0KGgo="})"}, "INVALID_IMAGE"},
      // The first failing part decides.
      {{image_part("nope"), image_part(png, R"("low")")}, "INVALID_IMAGE"},
      {{image_part(png, R"("low")"), image_part("nope")}, "UNSUPPORTED_IMAGE_DETAIL"},
  };
  for (const auto& c : cases) {
    const auto result = check(c.parts);
    ASSERT_FALSE(result) << c.parts.front();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(result.error(), (ApiError{c.code, 400})) << c.parts.front();
  }
  // Messages of the wrong type, or none, count as zero images and not as an invalid image.
  EXPECT_EQ(validate_image_inputs(parse(R"({"messages":{}})"), marker).error().code, "UNSUPPORTED_IMAGE_COUNT");
  EXPECT_EQ(validate_image_inputs(parse(R"({"model":"m"})"), marker).error().code, "UNSUPPORTED_IMAGE_COUNT");
}

TEST(ImageInputs, MarkerAnywhereIsAmbiguous) {
  const auto image = image_part(png);
  json::Value body = body_with({image});
  // An empty marker is refused even though the body is otherwise acceptable.
  EXPECT_EQ(code(validate_image_inputs(body, "")), "AMBIGUOUS_IMAGE_MARKER");
  body.get_object()["tools"] = parse(R"([{"function":{"description":"emit <__media__> here"}}])");
  EXPECT_EQ(code(validate_image_inputs(body, marker)), "AMBIGUOUS_IMAGE_MARKER");
  // The body is built anew so that the marker under tools cannot cause the next result; there it
  // sits in a member's name, not in a value.
  body = body_with({image});
  body.get_object()["metadata"] = parse(R"({"x<__media__>":1})");
  EXPECT_EQ(code(validate_image_inputs(body, marker)), "AMBIGUOUS_IMAGE_MARKER");
  // It is looked for before the images are counted.
  EXPECT_EQ(code(validate_image_inputs(parse(R"({"messages":"<__media__>"})"), marker)), "AMBIGUOUS_IMAGE_MARKER");
}

// nested(3) gives "[[[]]]". The outermost array is level 0, so the innermost one is at level
// arrays - 1.
std::string nested(std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(MarkerAbsent, DepthAndKinds) {
  EXPECT_TRUE(marker_absent(parse(R"({"a":[1,true,null,"b",{"c":"d"}]})"), "x"));
  // The marker counts when it is part of a longer text, however deep the arrays around it.
  EXPECT_FALSE(marker_absent(parse(R"([[["..x.."]]])"), "x"));
  EXPECT_TRUE(marker_absent(parse("{}"), "x"));
  // Values at level 64 are looked at; one level more is refused outright.
  EXPECT_TRUE(marker_absent(parse(nested(65)), "x"));
  // The innermost of 66 arrays is at level 65, past the limit. False thus means either that the
  // marker was found or that the value is too deep to tell.
  EXPECT_FALSE(marker_absent(parse(nested(66)), "x"));
  // The third argument is the starting level; at 65 even an empty list is refused.
  EXPECT_FALSE(marker_absent(parse("[]"), "x", 65));
}

// Engines are skipped and the models keep their installed order. A list with no model gives an
// empty result, not an error.
TEST(ModelListEntries, ModelsOnlyInInstalledOrder) {
  std::vector<Offer> installed(3);
  installed[0].id = "m1";
  installed[0].kind = "model";
  installed[1].id = "e1";
  installed[1].kind = "engine";
  installed[2].id = "m2";
  installed[2].kind = "model";
  const auto entries = model_list_entries(installed);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::write_compact(entries[0]), R"({"id":"m1","object":"model","created":0,"owned_by":"local"})");
  EXPECT_EQ(entries[1].at("id"), "m2");
  EXPECT_TRUE(model_list_entries({installed[1]}).empty());
}

TEST(SupportedReasoningEfforts, SupportedTextsInOrder) {
  const json::Value profiles = parse(R"([
    {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":"low"}},
    {"capabilities":{"reasoning":"unsupported"},"settings":{"reasoning_effort":"medium"}},
    {"capabilities":{"reasoning":"supported"},"settings":{}},
    {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":3}},
    {"capabilities":{"reasoning":true},"settings":{"reasoning_effort":"high"}},
    {"settings":{"reasoning_effort":"high"}},
    "not a profile",
    {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":"low"}},
    {"capabilities":{"reasoning":"supported"},"settings":{"reasoning_effort":"max"}}])");
  const auto& array = profiles.get_array();
  // Rows one, eight and nine count, and the repeated "low" is kept. The others drop out because
  // reasoning is not the text "supported", the effort is missing or not a text, or the entry is no
  // object.
  EXPECT_EQ(supported_reasoning_efforts({array.data(), array.size()}),
            (std::vector<std::string>{"low", "low", "max"}));
  EXPECT_TRUE(supported_reasoning_efforts({}).empty());
}

}  // namespace
}  // namespace tavrin
