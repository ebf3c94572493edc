/*
 * Pins which offers and catalogs are valid, and which error code the others get. Each offer case
 * builds a valid model, engine or release offer, changes it, and compares the verdict of
 * `validate_offer` with the code in the table. Cases with two faults fix the order of the checks:
 * model information, distribution, header, artifacts and file references, then the structure of
 * the kind. The catalog cases add the rules that hold between offers. The last tables cover
 * component ids and the backends an engine package offers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tests/test_helpers.hpp"

using namespace tavrin;

namespace {

// 200 * 2^30, the largest size accepted for a download and for a single artifact.
constexpr std::uint64_t gib200 = 214'748'364'800;
// 2 * 2^40, the largest RAM or VRAM need accepted.
constexpr std::uint64_t tib2 = 2'199'023'255'552;
using tavrin::test_helpers::empty_sha256;
using tavrin::test_helpers::mib;

using tavrin::test_helpers::parse;

// Gives a document that fits `model_offer`, whose context is 4096 as well. `capabilities` replaces
// that member's value, and `extra` is raw text for further members, put in before the closing
// brace.
json::Value qualification(std::string_view capabilities = R"({"contextLength":4096})", std::string_view extra = "") {
  std::string text = R"({"memory":{"kv":[1,2]},"capabilities":)" + std::string(capabilities);
  if (!extra.empty()) text += "," + std::string(extra);
  return parse(text + "}");
}

// `base` with a string member "pad" so that its compact text is `size` bytes;
// most of the padding is control characters, which the compact text writes
// as six-byte escapes.
json::Value padded_to(json::Value base, std::size_t size) {
  // The member goes in before measuring, so that its key, quotes and a possible comma are already
  // counted and what remains is padding alone.
  base.as_object()["pad"] = "";
  // The sizes are unsigned, so `size` must not be smaller than the text with the bare member, or
  // the subtraction would wrap.
  const std::size_t room = size - json::write_compact(base).size();
  // The remainder is filled with single-byte letters and the rest with escapes: room for 20 bytes
  // gives two letters and three control characters, 2 + 3 * 6. A limit measured on the unescaped
  // string would see far fewer bytes.
  base.as_object()["pad"] = std::string(room % 6, 'x') + std::string(room / 6, '\x01');
  // Guards the helper itself: if the escapes had another length, the size cases would no longer
  // stand exactly at the limit.
  EXPECT_EQ(json::write_compact(base).size(), size);
  return base;
}

// The size and digest are merely valid, as the cases using this do not depend on them. Without a
// second argument the artifact has no mode.
Artifact artifact(std::string path, std::optional<std::uint32_t> mode = std::nullopt) {
  return Artifact{std::move(path), 1000, empty_sha256, mode};
}

// A valid model offer whose members depend on one another: the three file references name its
// artifacts, and `context` equals the qualification's `contextLength` and stays below
// `maximum_context`. A case that changes one of them must change its partners too, unless the
// mismatch is what it tests.
Offer model_offer() {
  Offer o;
  o.id = "qwen3-8b-q4";
  o.kind = "model";
  o.name = "Qwen3 8B";
  o.version = "1.2.0";
  o.download_url = "https://dl.example/qwen.zip";
  o.download_bytes = 4'920'001'000;
  o.sha256 = empty_sha256;
  o.signature = "untrusted comment: sig\nRWQ=";
  // The cases reach these by index: 0 is the weights, 1 the projector and 2 the chat template.
  o.artifacts = {artifact("model.gguf", 420), artifact("mmproj.gguf"), artifact("template/chat.jinja")};
  o.weights = "model.gguf";
  o.projector = "mmproj.gguf";
  o.chat_template = "template/chat.jinja";
  o.compatible_engines = {"llama-cpu"};
  o.context = 4096;
  ModelInfo info;
  info.maximum_context = 32768;
  info.tier = "basic";
  info.model_id = "qwen3-8b";
  info.quantization = "Q4_K_M";
  info.minimum_ram_bytes = 8'589'934'592;
  info.qualification = qualification();
  info.evidence_documents = {{"provenance", parse(R"({"source":"x"})")}};
  o.model_info = info;
  return o;
}

// A valid engine offer: an executable that is among its artifacts, no weights and no compatible
// engines. The cases set `download_bytes` from 1 to 200 GiB without touching the artifacts, so for
// this distribution the two need not add up.
Offer engine_offer() {
  Offer o;
  o.id = "llama-cpu";
  o.kind = "engine";
  o.name = "llama.cpp CPU";
  o.version = "b5000";
  o.platform = "linux";
  o.architecture = "x86_64";
  o.backend = "cpu";
  o.download_bytes = 50'000'000;
  o.sha256 = empty_sha256;
  // Mode 493 is octal 755 and 420 is octal 644. The third artifact shows that the mode may be
  // absent.
  o.artifacts = {artifact("runtime/llama-server", 493), artifact("runtime/libggml-base.so", 420),
                 artifact("runtime/ggml.dll")};
  o.executable = "runtime/llama-server";
  o.distribution = "keldo-engine";
  return o;
}

// A valid release offer carries neither a distribution nor model information, and both are refused
// when a case adds them.
Offer release_offer() {
  Offer o;
  o.id = "server-2.1";
  o.kind = "release";
  o.name = "Server 2.1";
  o.version = "2.1.0";
  o.download_bytes = 1;
  o.sha256 = empty_sha256;
  o.artifacts = {artifact("bin/tavrin-ai-server.exe")};
  o.executable = "bin/tavrin-ai-server.exe";
  return o;
}

// Gives a valid verdict a text too, so that one column of a table can hold either outcome.
std::string code_of(const std::expected<void, ValidationError>& verdict) {
  return verdict ? "" : verdict.error().code;
}

// Needs an offer that has `model_info`, because dereferencing an empty optional is undefined. Use
// it on offers made by `model_offer`.
ModelInfo& info(Offer& o) { return *o.model_info; }

// `base` is called anew for each case, so changes do not leak from one to the next. `change` is a
// `std::function` because some cases pass lambdas that hold a document or a path.
struct OfferCase {
  std::string name;
  Offer (*base)();
  std::function<void(Offer&)> change;
  std::string code;  // empty: valid
};

void expect_offer_cases(const std::vector<OfferCase>& cases) {
  for (const OfferCase& c : cases) {
    Offer offer = c.base();
    c.change(offer);
    const auto verdict = validate_offer(offer);
    // EXPECT rather than ASSERT, so one wrong case does not hide the rest of the table.
    EXPECT_EQ(code_of(verdict), c.code) << c.name;
    if (!verdict) {
      // A refused offer must carry its code as the message as well, whatever rule refused it.
      EXPECT_EQ(verdict.error().message, verdict.error().code) << c.name;
    }
  }
}

TEST(OfferRules, ModelInformation) {
  // Stands for "no change". An empty `std::function` would throw when called, so the untouched
  // offers need a real one.
  const auto none = [](Offer&) {};
  // Most limits are tested on both sides: 256 and 257 bytes for `model_id`, 128 and 129 for
  // `quantization`, 2 TiB and one byte more for memory. `maximum_context` may be as high as 262144
  // and must not be below the offer's context, so 4096 passes and 4095 fails. The tiers are
  // compared with their case.
  expect_offer_cases({
      {"model", model_offer, none, ""},
      {"engine", engine_offer, none, ""},
      {"release", release_offer, none, ""},
      {"engine with model_info wins over every later fault", engine_offer,
       [](Offer& o) {
         // Adds a wrong distribution, a bad id and an empty artifact list, each with a code of its
         // own stage, to show that the model information is judged before them.
         o.model_info = model_offer().model_info;
         o.distribution = "keldo-files";
         o.id = "";
         o.artifacts.clear();
       },
       "INVALID_MODEL_INFO"},
      {"release with model_info", release_offer, [](Offer& o) { o.model_info = model_offer().model_info; },
       "INVALID_MODEL_INFO"},
      {"kind differs only in case", model_offer, [](Offer& o) { o.kind = "Model"; }, "INVALID_MODEL_INFO"},
      {"least model_info", model_offer, [](Offer& o) { o.model_info = ModelInfo{.model_id = "m"}; }, ""},
      {"maximum_context 511", model_offer, [](Offer& o) { info(o).maximum_context = 511; }, "INVALID_MODEL_INFO"},
      {"maximum_context 262145", model_offer, [](Offer& o) { info(o).maximum_context = 262145; },
       "INVALID_MODEL_INFO"},
      {"maximum_context 262144", model_offer, [](Offer& o) { info(o).maximum_context = 262144; }, ""},
      {"maximum_context 512, context 512", model_offer,
       [](Offer& o) {
         // All three numbers move to 512 together, since a `contextLength` left at 4096 would be
         // refused by itself.
         o.context = 512;
         info(o).maximum_context = 512;
         info(o).qualification = qualification(R"({"contextLength":512})");
       },
       ""},
      {"maximum_context 512, context 513", model_offer,
       [](Offer& o) {
         // The qualification follows the context to 513, so the maximum of 512 below that context
         // is the one thing left to refuse.
         o.context = 513;
         info(o).maximum_context = 512;
         info(o).qualification = qualification(R"({"contextLength":513})");
       },
       "INVALID_MODEL_INFO"},
      {"maximum_context equal to context", model_offer, [](Offer& o) { info(o).maximum_context = 4096; }, ""},
      {"maximum_context below context", model_offer, [](Offer& o) { info(o).maximum_context = 4095; },
       "INVALID_MODEL_INFO"},
      {"tier mini", model_offer, [](Offer& o) { info(o).tier = "mini"; }, ""},
      {"tier advanced", model_offer, [](Offer& o) { info(o).tier = "advanced"; }, ""},
      {"tier medium", model_offer, [](Offer& o) { info(o).tier = "medium"; }, ""},
      {"tier in capitals", model_offer, [](Offer& o) { info(o).tier = "Basic"; }, "INVALID_MODEL_INFO"},
      {"tier unknown", model_offer, [](Offer& o) { info(o).tier = "expert"; }, "INVALID_MODEL_INFO"},
      {"model_id empty", model_offer, [](Offer& o) { info(o).model_id = ""; }, "INVALID_MODEL_INFO"},
      {"model_id 256 bytes", model_offer, [](Offer& o) { info(o).model_id = std::string(256, 'm'); }, ""},
      {"model_id 257 bytes", model_offer, [](Offer& o) { info(o).model_id = std::string(257, 'm'); },
       "INVALID_MODEL_INFO"},
      {"quantization empty", model_offer, [](Offer& o) { info(o).quantization = ""; }, ""},
      {"quantization 128 bytes", model_offer, [](Offer& o) { info(o).quantization = std::string(128, 'q'); }, ""},
      {"quantization 129 bytes", model_offer, [](Offer& o) { info(o).quantization = std::string(129, 'q'); },
       "INVALID_MODEL_INFO"},
      {"RAM 2 TiB", model_offer, [](Offer& o) { info(o).minimum_ram_bytes = tib2; }, ""},
      {"RAM over 2 TiB", model_offer, [](Offer& o) { info(o).minimum_ram_bytes = tib2 + 1; }, "INVALID_MODEL_INFO"},
      {"VRAM 2 TiB", model_offer, [](Offer& o) { info(o).minimum_vram_bytes = tib2; }, ""},
      {"VRAM over 2 TiB", model_offer, [](Offer& o) { info(o).minimum_vram_bytes = tib2 + 1; },
       "INVALID_MODEL_INFO"},
      {"two evidence documents", model_offer,
       [](Offer& o) {
         // These are the two names accepted for evidence documents, and the documents themselves
         // may be empty objects.
         info(o).evidence_documents = {{"provenance", json::Object()}, {"measurements", parse(R"({"a":[1]})")}};
       },
       ""},
      {"no evidence documents", model_offer, [](Offer& o) { info(o).evidence_documents.clear(); }, ""},
      {"three evidence documents", model_offer,
       [](Offer& o) {
         // With two accepted names and one entry to a name, a third document cannot fit.
         info(o).evidence_documents = {
             {"provenance", json::Object()}, {"measurements", json::Object()}, {"notes", json::Object()}};
       },
       "INVALID_MODEL_INFO"},
      {"evidence key in capitals", model_offer,
       [](Offer& o) { info(o).evidence_documents = {{"Provenance", json::Object()}}; }, "INVALID_MODEL_INFO"},
      {"evidence key unknown", model_offer,
       [](Offer& o) { info(o).evidence_documents = {{"notes", json::Object()}}; }, "INVALID_MODEL_INFO"},
      {"evidence document not an object", model_offer,
       [](Offer& o) { info(o).evidence_documents = {{"measurements", parse(R"(["a"])")}}; }, "INVALID_MODEL_INFO"},
      {"evidence document of the largest compact size", model_offer,
       [](Offer& o) { info(o).evidence_documents = {{"measurements", padded_to(json::Object(), mib)}}; }, ""},
      {"evidence document of one byte more", model_offer,
       [](Offer& o) { info(o).evidence_documents = {{"measurements", padded_to(json::Object(), mib + 1)}}; },
       "INVALID_MODEL_INFO"},
  });
}

TEST(OfferRules, QualificationDocument) {
  // Captures the document by value, because the lambda runs later, after the argument it was made
  // from is gone.
  const auto with = [](json::Value q) { return [q](Offer& o) { info(o).qualification = q; }; };
  // A qualification may be absent, but one that is there needs a `memory` object, whose contents
  // are free, and a `capabilities` object with a `contextLength` equal to the offer's context.
  // That number must be an integer: 4096.0 and "4096" fail. `qualityAcceptance` is optional, and
  // when given must hold a `limitations` array of strings, which may be empty. The size limit
  // applies to the compact text.
  expect_offer_cases({
      {"absent", model_offer, with(json::Value()), ""},
      {"not an object", model_offer, with(parse("[1]")), "INVALID_MODEL_INFO"},
      {"memory missing", model_offer, with(parse(R"({"capabilities":{"contextLength":4096}})")),
       "INVALID_MODEL_INFO"},
      {"memory not an object", model_offer, with(parse(R"({"memory":[],"capabilities":{"contextLength":4096}})")),
       "INVALID_MODEL_INFO"},
      {"memory contents not examined", model_offer,
       with(parse(R"({"memory":{"anything":null},"capabilities":{"contextLength":4096}})")), ""},
      {"capabilities missing", model_offer, with(parse(R"({"memory":{}})")), "INVALID_MODEL_INFO"},
      {"capabilities not an object", model_offer, with(qualification("[4096]")), "INVALID_MODEL_INFO"},
      {"contextLength missing", model_offer, with(qualification(R"({"context":4096})")), "INVALID_MODEL_INFO"},
      {"contextLength a float", model_offer, with(qualification(R"({"contextLength":4096.0})")),
       "INVALID_MODEL_INFO"},
      {"contextLength a string", model_offer, with(qualification(R"({"contextLength":"4096"})")),
       "INVALID_MODEL_INFO"},
      {"contextLength another integer", model_offer, with(qualification(R"({"contextLength":8192})")),
       "INVALID_MODEL_INFO"},
      {"contextLength negative", model_offer, with(qualification(R"({"contextLength":-4096})")),
       "INVALID_MODEL_INFO"},
      {"contextLength a signed integer value", model_offer,
       [](Offer& o) {
         // The number is set directly as a signed integer instead of being parsed from text, so
         // the comparison with the offer's context must accept that form of 4096 too.
         info(o).qualification = qualification();
         info(o).qualification.as_object()["capabilities"].as_object()["contextLength"] = std::int64_t{4096};
       },
       ""},
      {"key differs in case", model_offer, with(qualification(R"({"ContextLength":4096})")), "INVALID_MODEL_INFO"},
      {"empty limitations", model_offer, with(qualification(R"({"contextLength":4096})",
                                                            R"("qualityAcceptance":{"limitations":[]})")),
       ""},
      {"limitations of strings", model_offer,
       with(qualification(R"({"contextLength":4096})", R"("qualityAcceptance":{"limitations":["a","b"],"x":1})")),
       ""},
      {"limitations missing", model_offer, with(qualification(R"({"contextLength":4096})", R"("qualityAcceptance":{})")),
       "INVALID_MODEL_INFO"},
      {"limitations not an array", model_offer,
       with(qualification(R"({"contextLength":4096})", R"("qualityAcceptance":{"limitations":"none"})")),
       "INVALID_MODEL_INFO"},
      {"a limitation not a string", model_offer,
       with(qualification(R"({"contextLength":4096})", R"("qualityAcceptance":{"limitations":["a",1]})")),
       "INVALID_MODEL_INFO"},
      {"qualityAcceptance not an object", model_offer,
       with(qualification(R"({"contextLength":4096})", R"("qualityAcceptance":[])")), "INVALID_MODEL_INFO"},
      {"largest compact size", model_offer, with(padded_to(qualification(), mib)), ""},
      {"one byte more", model_offer, with(padded_to(qualification(), mib + 1)), "INVALID_MODEL_INFO"},
  });
}

TEST(OfferRules, DistributionAndHeader) {
  // A distribution belongs to a kind: "keldo-files" and "hub-files" to models, "keldo-engine" and
  // "release-engine" to engines, and a release may have none. Models and engines may leave it out.
  // The header rules follow: a name of 1 to 256 bytes, 1 to 4096 artifacts, a download of 1 byte
  // to 200 GiB, a digest of 64 digits in either case and a signature of at most 4096 bytes.
  expect_offer_cases({
      {"model fetched file by file without engines", model_offer,
       [](Offer& o) {
         // With this distribution a model may name no engines. Without it the same empty list
         // gives "MODEL_CONTAINS_ENGINE", as the structure cases show.
         o.distribution = "keldo-files";
         o.compatible_engines.clear();
       },
       ""},
      {"engine without distribution", engine_offer, [](Offer& o) { o.distribution.reset(); }, ""},
      {"hub model without engines", model_offer,
       [](Offer& o) {
         // The second distribution that frees a model from naming its engines.
         o.distribution = "hub-files";
         o.compatible_engines.clear();
       },
       ""},
      {"engine of a release archive", engine_offer, [](Offer& o) { o.distribution = "release-engine"; }, ""},
      {"model with the release distribution", model_offer, [](Offer& o) { o.distribution = "release-engine"; },
       "INVALID_DISTRIBUTION"},
      {"engine with the hub distribution", engine_offer, [](Offer& o) { o.distribution = "hub-files"; },
       "INVALID_DISTRIBUTION"},
      {"model with the engine distribution, before a bad id", model_offer,
       [](Offer& o) {
         // The empty id would be a header fault, so the expected code shows that the distribution
         // is checked first.
         o.distribution = "keldo-engine";
         o.id = "";
       },
       "INVALID_DISTRIBUTION"},
      {"engine with the files distribution", engine_offer, [](Offer& o) { o.distribution = "keldo-files"; },
       "INVALID_DISTRIBUTION"},
      {"release with a distribution", release_offer, [](Offer& o) { o.distribution = "keldo-engine"; },
       "INVALID_DISTRIBUTION"},
      {"distribution in capitals", engine_offer, [](Offer& o) { o.distribution = "Keldo-Engine"; },
       "INVALID_DISTRIBUTION"},
      {"distribution empty", model_offer, [](Offer& o) { o.distribution = ""; }, "INVALID_DISTRIBUTION"},
      {"id empty", engine_offer, [](Offer& o) { o.id = ""; }, "INVALID_CATALOG"},
      {"id with a blank", engine_offer, [](Offer& o) { o.id = "llama cpu"; }, "INVALID_CATALOG"},
      {"id '..'", engine_offer, [](Offer& o) { o.id = ".."; }, "INVALID_CATALOG"},
      {"id a single hyphen", engine_offer, [](Offer& o) { o.id = "-"; }, ""},
      {"version with a slash", engine_offer, [](Offer& o) { o.version = "1/2"; }, "INVALID_CATALOG"},
      {"version empty", engine_offer, [](Offer& o) { o.version = ""; }, "INVALID_CATALOG"},
      {"name empty", engine_offer, [](Offer& o) { o.name = ""; }, "INVALID_CATALOG"},
      {"name 256 bytes", engine_offer, [](Offer& o) { o.name = std::string(256, 'n'); }, ""},
      {"name 257 bytes", engine_offer, [](Offer& o) { o.name = std::string(257, 'n'); }, "INVALID_CATALOG"},
      {"kind unknown", engine_offer,
       [](Offer& o) {
         // The distribution is taken out along with the kind, so that the unknown kind is the only
         // fault and the header check gets to report it.
         o.kind = "plugin";
         o.distribution.reset();
       },
       "INVALID_CATALOG"},
      {"kind in capitals without model_info", model_offer,
       [](Offer& o) {
         // With its model information left in, a kind of "Model" would be refused as
         // "INVALID_MODEL_INFO" before the header is reached.
         o.kind = "Model";
         o.model_info.reset();
         o.distribution.reset();
       },
       "INVALID_CATALOG"},
      {"no artifacts", engine_offer, [](Offer& o) { o.artifacts.clear(); }, "INVALID_CATALOG"},
      {"4096 artifacts", model_offer,
       [](Offer& o) {
         // Starts from the three artifacts already there and adds 4093. The numbered paths differ,
         // as a repeated path would be a fault of its own.
         for (int i = static_cast<int>(o.artifacts.size()); i < 4096; ++i)
           o.artifacts.push_back(artifact("part/" + std::to_string(i) + ".bin"));
       },
       ""},
      {"4097 artifacts", model_offer,
       [](Offer& o) {
         // One artifact more than the limit. The code is the header's and not the artifacts',
         // because it is the count that is wrong.
         for (int i = static_cast<int>(o.artifacts.size()); i < 4097; ++i)
           o.artifacts.push_back(artifact("part/" + std::to_string(i) + ".bin"));
       },
       "INVALID_CATALOG"},
      {"download_bytes 0", engine_offer, [](Offer& o) { o.download_bytes = 0; }, "INVALID_CATALOG"},
      {"download_bytes 1", engine_offer, [](Offer& o) { o.download_bytes = 1; }, ""},
      {"download_bytes 200 GiB", engine_offer, [](Offer& o) { o.download_bytes = gib200; }, ""},
      {"download_bytes over 200 GiB", engine_offer, [](Offer& o) { o.download_bytes = gib200 + 1; },
       "INVALID_CATALOG"},
      {"sha256 in capitals", engine_offer,
       [](Offer& o) { o.sha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"; }, ""},
      {"sha256 of 63 digits", engine_offer, [](Offer& o) { o.sha256.pop_back(); }, "INVALID_CATALOG"},
      {"sha256 of 65 digits", engine_offer, [](Offer& o) { o.sha256 += "0"; }, "INVALID_CATALOG"},
      {"sha256 with a non-digit", engine_offer, [](Offer& o) { o.sha256[10] = 'g'; }, "INVALID_CATALOG"},
      {"sha256 empty", engine_offer, [](Offer& o) { o.sha256.clear(); }, "INVALID_CATALOG"},
      {"signature 4096 bytes", engine_offer, [](Offer& o) { o.signature = std::string(4096, 's'); }, ""},
      {"signature 4097 bytes", engine_offer, [](Offer& o) { o.signature = std::string(4097, 's'); },
       "INVALID_CATALOG"},
      {"header fault before an artifact fault", engine_offer,
       [](Offer& o) {
         // The bad path would give "INVALID_ARTIFACT" alone, so the header's code proves the
         // order.
         o.name = "";
         o.artifacts[0].path = "../x";
       },
       "INVALID_CATALOG"},
  });
}

TEST(OfferRules, ArtifactsAndFileReferences) {
  // Paths must be relative, valid UTF-8 with forward slashes, and distinct when case is ignored,
  // also outside ASCII. The file references are looked up with case ignored too. Of the modes
  // tried, 420, 493 and none at all pass, while 0 and 511, octal 777, are refused. An artifact may
  // be empty, unlike a download.
  expect_offer_cases({
      {"unsafe path", model_offer, [](Offer& o) { o.artifacts[1].path = "../mmproj.gguf"; }, "INVALID_ARTIFACT"},
      {"backslash in a path", model_offer, [](Offer& o) { o.artifacts[1].path = "a\\b.gguf"; }, "INVALID_ARTIFACT"},
      {"paths differing only in ASCII case", model_offer,
       [](Offer& o) {
         // The weights are pointed at the new name and the projector is dropped, because a
         // reference to a vanished path has the same code and would hide whether the clash was
         // seen.
         o.artifacts[0].path = "Weights.gguf";
         o.artifacts[1].path = "weights.GGUF";
         o.weights = "weights.gguf";
         o.projector.reset();
       },
       "INVALID_ARTIFACT"},
      {"paths differing only in the case of an accented letter", model_offer,
       [](Offer& o) {
         o.artifacts[1].path = "\xC3\x89t\xC3\xA9.bin";           // Été.bin
         o.artifacts.push_back(artifact("\xC3\xA9t\xC3\xA9.bin"));  // été.bin
       },
       "INVALID_ARTIFACT"},
      {"paths differing only in the case of a Cyrillic letter", model_offer,
       [](Offer& o) {
         // These are added rather than put in place of others, so the offer's references stay good
         // and the clash is the only fault. The two bytes differ as capital and small letter,
         // U+0414 and U+0434.
         o.artifacts.push_back(artifact("\xD0\x94/a"));  // Д/a
         o.artifacts.push_back(artifact("\xD0\xB4/a"));  // д/a
       },
       "INVALID_ARTIFACT"},
      {"the same path twice", model_offer, [](Offer& o) { o.artifacts.push_back(artifact("model.gguf")); },
       "INVALID_ARTIFACT"},
      {"distinct non-ASCII paths", model_offer,
       [](Offer& o) {
         // The two paths differ in their last letter, not in case, so they show that letters
         // outside ASCII are no fault in themselves and are not all folded together.
         o.artifacts.push_back(artifact("\xCE\xB5\xCE\xBB/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB"));  // ελ/файл
         o.artifacts.push_back(artifact("\xCE\xB5\xCE\xBB/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBC"));  // ελ/файм
       },
       ""},
      {"path that is not UTF-8", model_offer, [](Offer& o) { o.artifacts[1].path = "mm\xFFproj"; },
       "INVALID_ARTIFACT"},
      {"artifact sha256 of 63 digits", model_offer, [](Offer& o) { o.artifacts[2].sha256.pop_back(); },
       "INVALID_ARTIFACT"},
      {"artifact sha256 in capitals", model_offer,
       [](Offer& o) { o.artifacts[2].sha256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"; },
       ""},
      {"artifact of 0 bytes", model_offer, [](Offer& o) { o.artifacts[2].bytes = 0; }, ""},
      {"artifact of 200 GiB", model_offer, [](Offer& o) { o.artifacts[2].bytes = gib200; }, ""},
      {"artifact over 200 GiB", model_offer, [](Offer& o) { o.artifacts[2].bytes = gib200 + 1; },
       "INVALID_ARTIFACT"},
      {"mode 493", model_offer, [](Offer& o) { o.artifacts[2].mode = 493; }, ""},
      {"mode 511", model_offer, [](Offer& o) { o.artifacts[2].mode = 511; }, "INVALID_ARTIFACT"},
      {"mode 0", model_offer, [](Offer& o) { o.artifacts[2].mode = 0; }, "INVALID_ARTIFACT"},
      {"artifact fault before a structure fault", model_offer,
       [](Offer& o) {
         // Missing weights are a structure fault with another code, so the mode's fault must have
         // been found first.
         o.weights.reset();
         o.artifacts[2].mode = 511;
       },
       "INVALID_ARTIFACT"},
      {"weights matching only when case is ignored", model_offer, [](Offer& o) { o.weights = "MODEL.GGUF"; }, ""},
      {"projector matching only when accented case is ignored", model_offer,
       [](Offer& o) {
         // The path and the reference differ in case both in the accented folder and in the file
         // name's "P", and still have to match.
         o.artifacts[1].path = "\xC3\xA9/p.gguf";  // é/p.gguf
         o.projector = "\xC3\x89/P.gguf";          // É/P.gguf
       },
       ""},
      {"weights naming no artifact", model_offer, [](Offer& o) { o.weights = "other.gguf"; }, "INVALID_ARTIFACT"},
      {"projector naming no artifact", model_offer, [](Offer& o) { o.projector = "mm.gguf"; }, "INVALID_ARTIFACT"},
      {"chat_template naming no artifact", model_offer, [](Offer& o) { o.chat_template = "chat.jinja"; },
       "INVALID_ARTIFACT"},
      {"executable naming no artifact", engine_offer, [](Offer& o) { o.executable = "runtime/server"; },
       "INVALID_ARTIFACT"},
      // Its files are known once the archive is unpacked; the installed offer lists them.
      {"release archive whose executable is inside it", engine_offer,
       [](Offer& o) {
         // The executable still names a file that is not listed. That is accepted here because the
         // one artifact is the archive itself, with the size and digest of the offer's download.
         o.distribution = "release-engine";
         o.artifacts = {Artifact{"llama-b1-bin-ubuntu-x64.zip", o.download_bytes, o.sha256, std::nullopt}};
       },
       ""},
      {"release archive of another size than the offer's", engine_offer,
       [](Offer& o) {
         // One byte of difference breaks the tie between the archive and the offer's download, and
         // the case is refused.
         o.distribution = "release-engine";
         o.artifacts = {Artifact{"llama-b1-bin-ubuntu-x64.zip", o.download_bytes + 1, o.sha256, std::nullopt}};
       },
       "INVALID_ARTIFACT"},
      {"package engine whose executable is in no artifact", engine_offer,
       [](Offer& o) { o.artifacts = {Artifact{"engine.zip", o.download_bytes, o.sha256, std::nullopt}}; },
       "INVALID_ARTIFACT"},
      {"model executable naming no artifact, before the structure rule", model_offer,
       [](Offer& o) { o.executable = "llama-server"; }, "INVALID_ARTIFACT"},
  });
}

TEST(OfferRules, StructureByKind) {
  // Makes a change that adds one artifact and leaves the rest valid, so the added path alone
  // decides the outcome.
  const auto with_model_artifact = [](std::string path) {
    return [path](Offer& o) { o.artifacts.push_back(artifact(path)); };
  };
  // A model must not carry engine files. Endings such as .exe, .so, .dll and .dylib count in
  // either case but only at the end, so "notes.so.txt" passes, and so does "calypso", which lacks
  // the dot. "llama-server" counts anywhere in the path. Cases that set a reference, such as the
  // model's executable, name an artifact that exists, since the reference check comes earlier and
  // would refuse it with another code.
  expect_offer_cases({
      {"model without weights", model_offer, [](Offer& o) { o.weights.reset(); }, "MODEL_CONTAINS_ENGINE"},
      {"model with an executable", model_offer, [](Offer& o) { o.executable = "model.gguf"; },
       "MODEL_CONTAINS_ENGINE"},
      {"model without engines or the files distribution", model_offer,
       [](Offer& o) { o.compatible_engines.clear(); }, "MODEL_CONTAINS_ENGINE"},
      {"model with .EXE", model_offer, with_model_artifact("bin/TOOL.EXE"), "MODEL_CONTAINS_ENGINE"},
      {"model with .so", model_offer, with_model_artifact("lib/libggml.so"), "MODEL_CONTAINS_ENGINE"},
      {"model with .Dll", model_offer, with_model_artifact("ggml.Dll"), "MODEL_CONTAINS_ENGINE"},
      {"model with .dylib", model_offer, with_model_artifact("lib/libggml.dylib"), "MODEL_CONTAINS_ENGINE"},
      {"model with llama-server inside a name", model_offer, with_model_artifact("bin/llama-server-cuda"),
       "MODEL_CONTAINS_ENGINE"},
      {"model with LLAMA-Server in a folder name", model_offer, with_model_artifact("LLAMA-Server.d/readme.txt"),
       "MODEL_CONTAINS_ENGINE"},
      {"model with .so inside a name", model_offer, with_model_artifact("notes.so.txt"), ""},
      {"model with a name ending in so", model_offer, with_model_artifact("calypso"), ""},
      {"model with llama server spelt otherwise", model_offer, with_model_artifact("llama_server.md"), ""},
      {"engine with compatible engines", engine_offer, [](Offer& o) { o.compatible_engines = {"llama-cpu"}; },
       "INVALID_ENGINE"},
      {"engine without an executable", engine_offer, [](Offer& o) { o.executable.reset(); }, "INVALID_ENGINE"},
      {"engine with weights", engine_offer, [](Offer& o) { o.weights = "runtime/ggml.dll"; }, "INVALID_ENGINE"},
      {"release with weights and engines", release_offer,
       [](Offer& o) {
         // The limits on weights and compatible engines hold for models and engines and do not
         // reach a release. The weights name its existing artifact, so the reference check passes.
         o.weights = "bin/tavrin-ai-server.exe";
         o.compatible_engines = {"x"};
       },
       ""},
  });
}

// ---------------------------------------------------------------- catalog

Catalog catalog_of(std::vector<Offer> offers) { return Catalog{1, "AI-Server", std::move(offers)}; }

// Copies one valid engine offer `count` times for the size cases.
std::vector<Offer> engines(std::size_t count) {
  std::vector<Offer> offers(count, engine_offer());
  // The ids must differ, or a large catalog would be refused as having duplicates instead of being
  // measured against the limit.
  for (std::size_t i = 0; i < count; ++i) offers[i].id = "engine-" + std::to_string(i);
  return offers;
}

TEST(CatalogRules, HeaderSizeAndDuplicates) {
  // Keeps the id of `engine_offer`, so next to that offer it is both invalid and a duplicate,
  // which shows the fault that is reported first.
  Offer broken = engine_offer();
  broken.download_bytes = 0;
  // The same id in capitals. Offer ids are compared with their case, unlike artifact paths, so
  // this is no duplicate.
  Offer upper = engine_offer();
  upper.id = "LLAMA-CPU";
  Offer model_with_bad_info = model_offer();
  info(model_with_bad_info).tier = "huge";

  // Offers are judged in their order, each by its own rules before its id is compared with those
  // seen earlier. So an invalid copy reports its own fault, while a duplicate in second place is
  // reported before a broken offer in third. The copy need not stand next to the first: a model
  // between two equal engines changes nothing. The limit is 10000 offers, and a catalog without
  // offers is valid.
  const struct {
    std::string name;
    Catalog catalog;
    std::string code;
  } cases[] = {
      {"empty", catalog_of({}), ""},
      {"a model and an engine", catalog_of({model_offer(), engine_offer()}), ""},
      {"schema_version 2", Catalog{2, "AI-Server", {}}, "INVALID_CATALOG"},
      {"schema_version 0", Catalog{0, "AI-Server", {}}, "INVALID_CATALOG"},
      {"program in lower case", Catalog{1, "ai-server", {}}, "INVALID_CATALOG"},
      {"program with a trailing blank", Catalog{1, "AI-Server ", {}}, "INVALID_CATALOG"},
      {"10000 offers", catalog_of(engines(10000)), ""},
      {"10001 offers", catalog_of(engines(10001)), "INVALID_CATALOG"},
      {"two valid offers with one id", catalog_of({engine_offer(), model_offer(), engine_offer()}),
       "DUPLICATE_OFFER"},
      {"ids differing in case", catalog_of({engine_offer(), upper}), ""},
      {"invalid second copy reports its own fault", catalog_of({engine_offer(), broken}), "INVALID_CATALOG"},
      {"invalid first copy reports its own fault", catalog_of({broken, engine_offer()}), "INVALID_CATALOG"},
      {"duplicate before a later invalid offer", catalog_of({engine_offer(), engine_offer(), model_with_bad_info}),
       "DUPLICATE_OFFER"},
      {"invalid offer before a later duplicate", catalog_of({model_with_bad_info, engine_offer(), engine_offer()}),
       "INVALID_MODEL_INFO"},
  };
  for (const auto& c : cases) {
    const auto verdict = validate_catalog(c.catalog);
    EXPECT_EQ(code_of(verdict), c.code) << c.name;
    if (!verdict) {
      // The same promise as for a single offer: the message repeats the code, also when the fault
      // came from an offer inside the catalog.
      EXPECT_EQ(verdict.error().message, verdict.error().code) << c.name;
    }
  }
}

// ---------------------------------------------------------------- predicates

TEST(ComponentId, Table) {
  // An id has 1 to 128 bytes of ASCII letters, digits, dots, hyphens and underscores. "." and ".."
  // are refused while "..." and "a..b" pass. The case with a NUL inside gives its length of 3,
  // because a string made from the literal alone would stop at "a".
  const std::pair<std::string, bool> cases[] = {
      {"-", true},
      {"a..b", true},
      {"...", true},
      {"Qwen3_8B.Q4-K", true},
      {std::string(128, 'a'), true},
      {".", false},
      {"..", false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"a+b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
      {std::string(129, 'a'), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_component_id(id), valid) << id;
}

// Builds offers for the two backend tables from `engine_offer`, whose three runtime files stay in
// place. None of those is a cuda or vulkan library, so `extra_paths` decides whether the package
// has one. `kind` comes last because few cases need to change it.
Offer engine_with(std::optional<std::string> backend, std::optional<std::string> distribution,
                  std::vector<std::string> extra_paths, std::string kind = "engine") {
  Offer o = engine_offer();
  o.kind = std::move(kind);
  o.backend = std::move(backend);
  o.distribution = std::move(distribution);
  for (std::string& path : extra_paths) o.artifacts.push_back(artifact(std::move(path)));
  return o;
}

TEST(EnginePackageBackend, Table) {
  // A package counts as "auto" when three things meet: the kind is engine, the distribution is
  // "keldo-engine", and a cuda or vulkan library lies in "runtime/", spelt in that case. If one is
  // missing, the result is the offer's own backend field, which may be absent.
  const struct {
    std::string name;
    Offer offer;
    std::optional<std::string> backend;
  } cases[] = {
      {"vulkan runtime", engine_with("cpu", "keldo-engine", {"runtime/ggml-vulkan.dll"}), "auto"},
      {"vulkan runtime with a capital R", engine_with("cpu", "keldo-engine", {"Runtime/ggml-vulkan.dll"}), "cpu"},
      {"cuda runtime, no backend field", engine_with(std::nullopt, "keldo-engine", {"runtime/libggml-cuda.so"}),
       "auto"},
      {"cuda dll", engine_with("cuda", "keldo-engine", {"runtime/ggml-cuda.dll"}), "auto"},
      {"vulkan so", engine_with("vulkan", "keldo-engine", {"runtime/libggml-vulkan.so"}), "auto"},
      {"runtime outside the runtime folder", engine_with("cpu", "keldo-engine", {"ggml-cuda.dll"}), "cpu"},
      {"runtime without the distribution", engine_with("cpu", std::nullopt, {"runtime/ggml-cuda.dll"}), "cpu"},
      {"runtime in a model offer", engine_with("cpu", "keldo-engine", {"runtime/ggml-cuda.dll"}, "model"), "cpu"},
      {"no runtime", engine_with("vulkan", "keldo-engine", {}), "vulkan"},
      {"nothing at all", engine_with(std::nullopt, "keldo-engine", {}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_package_backend(c.offer), c.backend) << c.name;
}

TEST(EngineSupportsBackend, Table) {
  const Offer cpu_engine = engine_with("cpu", "keldo-engine", {});
  const Offer bare_engine = engine_with(std::nullopt, std::nullopt, {});
  const Offer vulkan_package = engine_with("cpu", "keldo-engine", {"runtime/libggml-vulkan.so"});
  // Has no backend field, so support for cuda can come from the runtime file alone.
  const Offer cuda_package = engine_with(std::nullopt, "keldo-engine", {"runtime/ggml-cuda.dll"});
  // The same file and backend as `vulkan_package` but no distribution, to show that the file does
  // not count without it.
  const Offer vulkan_files_loose = engine_with("cpu", std::nullopt, {"runtime/libggml-vulkan.so"});
  const Offer cpu_model = engine_with("cpu", std::nullopt, {}, "model");
  const Offer cuda_model = engine_with("cuda", std::nullopt, {}, "model");
  // A model with an engine's distribution and a cuda library. The package backend above needs the
  // kind to be engine, but this check finds the library regardless of kind.
  const Offer cuda_runtime_model = engine_with(std::nullopt, "keldo-engine", {"runtime/libggml-cuda.so"}, "model");
  const Offer metal_engine = engine_with("metal", std::nullopt, {});

  // "cpu" and "auto" ask for the kind engine and not for the backend field: a bare engine supports
  // both, and a model with backend "cpu" does not support "cpu". "cuda" and "vulkan" are supported
  // by the field or by the matching runtime file in the package. Another name, such as "metal",
  // has to equal the field, and case counts.
  const struct {
    std::string name;
    // Refers to the offers above, so they have to be named variables that live as long as the
    // table.
    const Offer& offer;
    std::string backend;
    bool supported;
  } cases[] = {
      {"cpu on a cpu engine", cpu_engine, "cpu", true},
      {"cpu on an engine without backend", bare_engine, "cpu", true},
      {"auto on an engine", bare_engine, "auto", true},
      {"cpu on a model even with backend cpu", cpu_model, "cpu", false},
      {"auto on a model", cuda_model, "auto", false},
      {"cuda on a model whose backend is cuda", cuda_model, "cuda", true},
      {"cuda by runtime file, kind not looked at", cuda_runtime_model, "cuda", true},
      {"vulkan by runtime file", vulkan_package, "vulkan", true},
      {"cuda on a vulkan package", vulkan_package, "cuda", false},
      {"cuda by runtime file", cuda_package, "cuda", true},
      {"vulkan on a cuda package", cuda_package, "vulkan", false},
      {"runtime file without the distribution", vulkan_files_loose, "vulkan", false},
      {"backend compared byte for byte", cuda_model, "CUDA", false},
      {"other backend by field", metal_engine, "metal", true},
      {"other backend not named", cpu_engine, "metal", false},
      {"cuda on a plain cpu engine", cpu_engine, "cuda", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_supports_backend(c.offer, c.backend), c.supported) << c.name;
}

}  // namespace
