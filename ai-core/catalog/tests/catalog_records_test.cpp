/*
 * Pins how offers, model information and artifacts are read from JSON and written back. The texts
 * at the top are valid records, and the table cases alter one of them, mostly in a single member,
 * and state whether the result still reads. The other tests look at the values read and compare
 * the written text byte for byte, often after a round trip. Reading checks form and number ranges
 * here, not whether a value makes sense for a catalog. The shared texts are built in order, since
 * the offer's text contains the artifact's and the model information's.
 */
#include <gtest/gtest.h>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/tests/record_cases.hpp"
#include "ai-core/tests/test_helpers.hpp"

using namespace tavrin;
using test_helpers::empty_sha256;
using record_cases::add_raw;
using record_cases::positional;
using record_cases::ReadCase;
using record_cases::set_member;

namespace {


// The byte count is above 4294967295, so it would not survive a 32-bit field. Mode 420 is octal
// 644: 6 * 64 + 4 * 8 + 4.
const std::string artifact_text =
    R"({"path":"model.gguf","bytes":4920000000,"sha256":")" + empty_sha256 + R"(","mode":420})";

// The free documents have their keys out of alphabetical order on purpose: "z" before "a" must
// stay so inside `qualification`, while the evidence documents "b" and "a" must change places when
// written. The eight members stand in the record's own order, on which the positional cases
// depend.
const std::string model_info_text =
    R"({"maximum_context":131072,"tier":"basic","model_id":"qwen3-8b","quantization":"Q4_K_M",)"
    R"("minimum_ram_bytes":8589934592,"minimum_vram_bytes":null,"qualification":{"z":1,"a":[true,"\u00e9"]},)"
    R"("evidence_documents":{"b":{"y":2,"x":1},"a":"note"}})";

// A model offer with every member given.
const std::string model_offer_text =
    R"({"id":"qwen3-8b-q4","kind":"model","name":"Qwen3 8B","version":"1.2.0","platform":null,)"
    R"("architecture":null,"backend":null,"download_url":"https://dl.example/qwen.zip","download_bytes":4920001000,)"
    R"("sha256":")" + empty_sha256 + R"(","signature":"untrusted comment: sig\nRWQ=","artifacts":[)" + artifact_text +
    R"(],"executable":null,"weights":"model.gguf","projector":null,"chat_template":"template.jinja",)"
    R"("compatible_engines":["llama-cpu","llama-vulkan"],"capabilities":["text","tools"],"context":32768,)"
    R"("license":"Apache-2.0","distribution":"keldo-files","model_info":)" + model_info_text + "}";

// An engine offer of the least form: 20 keys, nothing optional at the end.
const std::string engine_offer_text =
    R"({"id":"llama-cpu","kind":"engine","name":"llama.cpp CPU","version":"b5000","platform":"linux",)"
    R"("architecture":"x86_64","backend":"cpu","download_url":"https://dl.example/e.zip","download_bytes":0,)"
    R"("sha256":"","signature":"","artifacts":[],"executable":"runtime/llama-server","weights":null,)"
    R"("projector":null,"chat_template":null,"compatible_engines":[],"capabilities":[],"context":0,"license":"MIT"})";

// Puts the raw text in as the sole artifact of the model offer, without parsing it, so a case can
// pass text that is no valid artifact.
std::string with_artifact(std::string_view raw_artifact) {
  std::string list = "[";
  list += raw_artifact;
  list += "]";
  return set_member(model_offer_text, "artifacts", list);
}
// Uses the model offer because the engine offer's text has no `model_info` member.
std::string with_model_info(std::string_view raw_model_info) {
  return set_member(model_offer_text, "model_info", raw_model_info);
}

// The offer nested so that its arrays and objects open `levels` deep in all.
std::string offer_nested(std::size_t levels) {
  // The offer is level 1, model_info level 2, the arrays of qualification the rest.
  return with_model_info(set_member(model_info_text, "qualification", record_cases::nested_arrays(levels - 2)));
}

}  // namespace

// Covers the form of an offer: which keys must be there, which may be null, and that unknown or
// repeated keys are refused except inside the free `qualification` document. Numbers must be
// written as plain integers, so 4096.0 and 4e3 fail although their values are whole. `context`
// ends at 2^32 - 1 and `download_bytes` at 2^64 - 1, with the value just above each refused.
// Nesting is read down to 127 levels, which `offer_nested` reaches with 127 - 2 = 125 arrays.
TEST(OfferRecord, ReadingRules) {
  record_cases::expect_reads<Offer>({
      {"full_model_offer", model_offer_text, true},
      {"least_engine_offer", engine_offer_text, true},
      {"platform_missing", set_member(engine_offer_text, "platform", ""), true},
      {"every_optional_string_missing",
       set_member(set_member(set_member(set_member(set_member(set_member(set_member(engine_offer_text, "platform", ""),
                                                                         "architecture", ""),
                                                              "backend", ""),
                                                   "executable", ""),
                                        "weights", ""),
                             "projector", ""),
                  "chat_template", ""),
       true},
      {"required_key_missing", set_member(engine_offer_text, "license", ""), false},
      {"required_string_null", set_member(engine_offer_text, "license", "null"), false},
      {"key_not_a_field", add_raw(engine_offer_text, R"("extra":1)"), false},
      {"key_compared_byte_for_byte", set_member(set_member(engine_offer_text, "id", ""), "ID", R"("x")"), false},
      {"id_twice", add_raw(engine_offer_text, R"("id":"llama-cpu")"), false},
      {"unknown_key_in_artifact", with_artifact(add_raw(artifact_text, R"("owner":"root")")), false},
      {"unknown_key_in_model_info", with_model_info(add_raw(model_info_text, R"("family":"qwen")")), false},
      {"unknown_key_inside_qualification_is_free",
       with_model_info(set_member(model_info_text, "qualification", R"({"family":"qwen"})")), true},
      {"context_with_fraction", set_member(engine_offer_text, "context", "4096.0"), false},
      {"context_with_exponent", set_member(engine_offer_text, "context", "4e3"), false},
      {"context_above_32_bits", set_member(engine_offer_text, "context", "4294967296"), false},
      {"context_largest", set_member(engine_offer_text, "context", "4294967295"), true},
      {"context_as_digit_string", set_member(engine_offer_text, "context", R"("4096")"), false},
      {"download_bytes_negative", set_member(engine_offer_text, "download_bytes", "-1"), false},
      {"download_bytes_as_digit_string", set_member(engine_offer_text, "download_bytes", R"("12")"), false},
      {"download_bytes_largest", set_member(engine_offer_text, "download_bytes", "18446744073709551615"), true},
      {"download_bytes_above_64_bits", set_member(engine_offer_text, "download_bytes", "18446744073709551616"), false},
      {"name_as_number", set_member(engine_offer_text, "name", "7"), false},
      {"artifacts_null", set_member(engine_offer_text, "artifacts", "null"), false},
      {"artifacts_object", set_member(engine_offer_text, "artifacts", "{}"), false},
      {"capability_not_a_string", set_member(engine_offer_text, "capabilities", R"(["text",1])"), false},
      {"model_info_null", with_model_info("null"), true},
      {"model_info_positional", with_model_info(positional(model_info_text, 8)), true},
      {"model_info_not_a_record", with_model_info(R"("basic")"), false},
      {"distribution_null", set_member(model_offer_text, "distribution", "null"), true},
      {"positional_20", positional(engine_offer_text, 20), true},
      {"positional_21", positional(model_offer_text, 21), true},
      {"positional_22", positional(model_offer_text, 22), true},
      {"positional_19", positional(engine_offer_text, 19), false},
      {"positional_with_null_platform", positional(model_offer_text, 20), true},
      {"whitespace_around", " \t\r\n" + engine_offer_text + "\n\t ", true},
      {"other_byte_after", engine_offer_text + "\n}", false},
      {"second_document_after", engine_offer_text + "{}", false},
      {"byte_order_mark", "\xEF\xBB\xBF" + engine_offer_text, false},
      {"string_not_utf8", set_member(engine_offer_text, "name", "\"\xC3\x28\""), false},
      {"null_document", "null", false},
      {"string_document", R"("llama-cpu")", false},
      {"empty_values_read", set_member(set_member(engine_offer_text, "id", R"("")"), "kind", R"("release")"), true},
      {"nested_127_levels", offer_nested(127), true},
      {"nested_128_levels", offer_nested(128), false},
  });
}

TEST(OfferRecord, PositionalFormHasTwentyToTwentyTwoElements) {
  // Built by hand so that the element counts are plain to see.
  const std::string twenty = positional(engine_offer_text, 20);
  // The first two added elements are null, which the places of `distribution` and `model_info`
  // accept, so the twenty-third element alone is what makes the text fail.
  const std::string twenty_three = record_cases::add_elements(twenty, "null,null,1");
  EXPECT_FALSE(json::read_json<Offer>(twenty_three));
  auto read = json::read_json<Offer>(twenty);
  ASSERT_TRUE(read) << read.error().diagnostic();
  // Writing uses the object form even for an offer read from an array, so the text has its keys
  // again.
  EXPECT_EQ(json::to_compact(*read), engine_offer_text);
  auto object = json::read_json<Offer>(engine_offer_text);
  ASSERT_TRUE(object);
  // Both forms must give the same offer, which shows that each array element went to the member of
  // the same place.
  EXPECT_EQ(*read, *object);
}

// Follows an absent member both ways: a missing key and an explicit null read alike, and the
// writer then decides by member whether null or nothing appears.
TEST(OfferRecord, AbsentOptionalsAreWrittenByTheirRule) {
  // The seven optional strings are written as null; distribution and
  // model_info are left out, so an offer has 20, 21 or 22 keys.
  auto missing = json::read_json<Offer>(set_member(engine_offer_text, "platform", ""));
  auto null = json::read_json<Offer>(set_member(engine_offer_text, "platform", "null"));
  ASSERT_TRUE(missing && null);
  EXPECT_EQ(*missing, *null);
  EXPECT_FALSE(missing->platform);
  // Looks at the value before it becomes text, where a key holding null can be told from a key
  // that is not there.
  const auto value = offer_to_json_value(*missing);
  ASSERT_TRUE(value.as_object().contains("platform"));
  EXPECT_TRUE(value.as_object().at("platform").is_null());

  struct Case {
    std::string name;
    std::string text;
    std::size_t keys;
  };
  // The counts are the 20 fixed keys plus one for each of the two optional members present: 20 +
  // 0, 20 + 1 and 20 + 2.
  for (const Case& c : std::vector<Case>{{"neither", engine_offer_text, 20},
                                         {"distribution_only", set_member(model_offer_text, "model_info", ""), 21},
                                         {"both", model_offer_text, 22}}) {
    // Names the case in a failure message, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    auto offer = deserialize_offer(c.text);
    ASSERT_TRUE(offer) << offer.error().diagnostic();
    EXPECT_EQ(offer_to_json_value(*offer).as_object().size(), c.keys);
  }
}

TEST(OfferRecord, ExactBytesWritten) {
  auto engine = deserialize_offer(engine_offer_text);
  ASSERT_TRUE(engine) << engine.error().diagnostic();
  // The source text has no blanks and its keys stand in the written order, so reading and writing
  // must give back the same bytes.
  EXPECT_EQ(json::to_compact(*engine), engine_offer_text);

  // The model offer's text cannot serve as its own expected output: its evidence documents are out
  // of order and its accented letter is an escape, and the writer changes both.
  auto model = deserialize_offer(model_offer_text);
  ASSERT_TRUE(model) << model.error().diagnostic();
  // offer.json: two spaces a level, evidence documents by name, the free
  // documents in their own member order, no line feed at the end.
  const std::string expected = R"({
  "id": "qwen3-8b-q4",
  "kind": "model",
  "name": "Qwen3 8B",
  "version": "1.2.0",
  "platform": null,
  "architecture": null,
  "backend": null,
  "download_url": "https://dl.example/qwen.zip",
  "download_bytes": 4920001000,
  "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "signature": "untrusted comment: sig\nRWQ=",
  "artifacts": [
    {
      "path": "model.gguf",
      "bytes": 4920000000,
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "mode": 420
    }
  ],
  "executable": null,
  "weights": "model.gguf",
  "projector": null,
  "chat_template": "template.jinja",
  "compatible_engines": [
    "llama-cpu",
    "llama-vulkan"
  ],
  "capabilities": [
    "text",
    "tools"
  ],
  "context": 32768,
  "license": "Apache-2.0",
  "distribution": "keldo-files",
  "model_info": {
    "maximum_context": 131072,
    "tier": "basic",
    "model_id": "qwen3-8b",
    "quantization": "Q4_K_M",
    "minimum_ram_bytes": 8589934592,
    "minimum_vram_bytes": null,
    "qualification": {
      "z": 1,
      "a": [
        true,
        "é"
      ]
    },
    "evidence_documents": {
      "a": "note",
      "b": {
        "y": 2,
        "x": 1
      }
    }
  }
})";
  EXPECT_EQ(offer_file_text(*model), expected);
  // The indented text must read back to an equal offer and then write to the same bytes, so that
  // saving a file again does not alter it.
  auto back = deserialize_offer(expected);
  ASSERT_TRUE(back) << back.error().diagnostic();
  EXPECT_EQ(*back, *model);
  EXPECT_EQ(offer_file_text(*back), expected);
}

TEST(OfferRecord, ControlCharactersEscapedAndTextKeptAsUtf8) {
  Offer offer;
  // The length of 13 counts the bytes from "a" to 0x7f. The euro sign is a separate literal and is
  // added as its three UTF-8 bytes.
  offer.name = std::string("a\"b\\c\x01\x1f\b\t\n\f\r\x7f", 13) + "\xE2\x82\xAC";
  const std::string text = json::to_compact(offer);
  // Quote, backslash and the five common controls take their short escapes, other controls below
  // 0x20 take four lower-case hexadecimal digits, and 0x7f and the euro sign stay as they are. The
  // last two need ordinary literals, because a raw one would not turn \x7f into a byte.
  EXPECT_NE(text.find(R"("name":"a\"b\\c\u0001\u001f\b\t\n\f\r)" "\x7f" "\xE2\x82\xAC\""), std::string::npos) << text;
  // The other members have their default values, yet the offer reads: an offer can be well formed
  // here and still break the catalog's rules.
  auto back = deserialize_offer(text);
  ASSERT_TRUE(back) << back.error().diagnostic();
  EXPECT_EQ(back->name, offer.name);
}

// In the object form `model_id` is enough, but the array form needs the six elements up to
// `minimum_vram_bytes`, and may leave out just the last two. `qualification` takes a JSON value of
// another type, even false, while `evidence_documents` must be an object and may not be null. An
// unknown tier reads, since the tier words are checked by the offer rules.
TEST(ModelInfoRecord, ReadingRules) {
  record_cases::expect_reads<ModelInfo>({
      {"only_model_id", R"({"model_id":"m"})", true},
      {"model_id_missing", R"({"tier":"mini"})", false},
      {"model_id_null", R"({"model_id":null})", false},
      {"evidence_null", R"({"model_id":"m","evidence_documents":null})", false},
      {"evidence_array", R"({"model_id":"m","evidence_documents":[]})", false},
      {"ram_with_fraction", R"({"model_id":"m","minimum_ram_bytes":1.0})", false},
      {"qualification_false", R"({"model_id":"m","qualification":false})", true},
      {"positional_5", positional(model_info_text, 5), false},
      {"positional_6", positional(model_info_text, 6), true},
      {"positional_7", positional(model_info_text, 7), true},
      {"positional_8", positional(model_info_text, 8), true},
      {"positional_9", R"([null,null,"m",null,null,null,null,{},1])", false},
      {"any_tier_word", R"({"model_id":"m","tier":"gigantic"})", true},
  });
}

// Five members are written whether given or not, as null where absent. `maximum_context`,
// `qualification` and `evidence_documents` appear only when they hold something.
TEST(ModelInfoRecord, WrittenKeysFollowWhatIsPresent) {
  struct Case {
    std::string name;
    std::string text;
    std::string written;
  };
  // The shortest output, shared by the cases below. Those that add a member at the end cut off its
  // closing brace with `substr` and append the rest.
  const std::string least = R"({"tier":null,"model_id":"m","quantization":null,"minimum_ram_bytes":null,"minimum_vram_bytes":null})";
  // A repeated key inside `qualification` takes the last value but keeps its first place, so a, b,
  // a gives a = 3 before b = 2. Among the evidence documents the last value wins too, but the
  // names are sorted. A `maximum_context` of 0 is written, because zero is a value and not an
  // absence.
  const std::vector<Case> cases{
      {"only_model_id", R"({"model_id":"m"})", least},
      {"maximum_context_null", R"({"maximum_context":null,"model_id":"m"})", least},
      {"qualification_null", R"({"model_id":"m","qualification":null})", least},
      {"evidence_empty", R"({"model_id":"m","evidence_documents":{}})", least},
      {"qualification_string", R"({"model_id":"m","qualification":"ok"})",
       least.substr(0, least.size() - 1) + R"(,"qualification":"ok"})"},
      {"qualification_array", R"({"qualification":[1,{"b":0,"a":1}],"model_id":"m"})",
       least.substr(0, least.size() - 1) + R"(,"qualification":[1,{"b":0,"a":1}]})"},
      {"qualification_repeated_key_keeps_place", R"({"model_id":"m","qualification":{"a":1,"b":2,"a":3}})",
       least.substr(0, least.size() - 1) + R"(,"qualification":{"a":3,"b":2}})"},
      {"evidence_by_name", R"({"model_id":"m","evidence_documents":{"z":1,"m":{"q":[]},"a":null,"m":2}})",
       least.substr(0, least.size() - 1) + R"(,"evidence_documents":{"a":null,"m":2,"z":1}})"},
      {"maximum_context_first", R"({"model_id":"m","maximum_context":0})",
       R"({"maximum_context":0,"tier":null,"model_id":"m","quantization":null,"minimum_ram_bytes":null,"minimum_vram_bytes":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = json::read_json<ModelInfo>(c.text);
    ASSERT_TRUE(info) << info.error().diagnostic();
    EXPECT_EQ(json::to_compact(*info), c.written);
  }
  // Checks the values in memory as well, since the written text would look the same for an absent
  // document and an empty one.
  auto info = json::read_json<ModelInfo>(R"({"model_id":"m"})");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->evidence_documents.empty());
  EXPECT_TRUE(info->qualification.is_null());
  // The optionals are tested for presence, not value, so a member wrongly filled with 0 would fail
  // here too.
  EXPECT_FALSE(info->maximum_context || info->tier || info->quantization || info->minimum_ram_bytes ||
               info->minimum_vram_bytes);
}

// An artifact needs its path, size and digest, and `mode` may be missing or null. The array form
// therefore has three or four elements. The digest's length is not looked at on reading, so "abc"
// passes here and is left to the offer rules.
TEST(ArtifactRecord, ReadingAndWriting) {
  record_cases::expect_reads<Artifact>({
      {"with_mode", artifact_text, true},
      {"without_mode", set_member(artifact_text, "mode", ""), true},
      {"mode_null", set_member(artifact_text, "mode", "null"), true},
      {"mode_negative", set_member(artifact_text, "mode", "-1"), false},
      {"mode_with_fraction", set_member(artifact_text, "mode", "493.0"), false},
      {"mode_as_text", set_member(artifact_text, "mode", R"("420")"), false},
      {"mode_largest", set_member(artifact_text, "mode", "4294967295"), true},
      {"mode_above_32_bits", set_member(artifact_text, "mode", "4294967296"), false},
      {"sha256_missing", set_member(artifact_text, "sha256", ""), false},
      {"sha256_any_length", set_member(artifact_text, "sha256", R"("abc")"), true},
      {"positional_2", positional(artifact_text, 2), false},
      {"positional_3", positional(artifact_text, 3), true},
      {"positional_4", positional(artifact_text, 4), true},
      {"positional_5", R"(["a",1,"d",420,0])", false},
  });
  // Three elements stop before `mode`, which must then be absent rather than 0.
  auto without = json::read_json<Artifact>(positional(artifact_text, 3));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->mode);
  // An absent `mode` leaves no key behind, unlike an offer's optional strings, which are written
  // as null.
  EXPECT_EQ(json::to_compact(*without),
            R"({"path":"model.gguf","bytes":4920000000,"sha256":")" + empty_sha256 + R"("})");
  auto with = json::read_json<Artifact>(artifact_text);
  ASSERT_TRUE(with);
  EXPECT_EQ(json::to_compact(*with), artifact_text);  // 420 in decimal, as a number
}
