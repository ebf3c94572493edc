/*
 * Checks how the subject of a model's capability knowledge is derived from its offer, how a
 * subject found in a document is reduced to a comparable key, and how signed bytes are verified
 * against their reference. The first two belong together: the key of a document's subject has to
 * equal the subject expected from the offer. The signature tests start from a reference that
 * passes and spoil one part at a time, so the error code shows which check refused it and in what
 * order the checks run.
 */
#include "ai-server/capabilities/knowledge_subject.hpp"

#include <gtest/gtest.h>

#include "ai-core/tokens.hpp"
#include "test-support/catalog_fixtures.hpp"

namespace tavrin::server {
namespace {

// Fills in what the subject is derived from. The distribution has to be "keldo-files", as the end
// of the first test shows by changing it.
Offer offer(std::string id, std::string version, std::string url) {
  Offer model;
  model.id = std::move(id);
  model.kind = "model";
  model.version = std::move(version);
  model.download_url = std::move(url);
  model.distribution = "keldo-files";
  return model;
}

// The id is the name, a dash and the version, split at the last dash; the address repeats name and
// version after "local-ai", then gives platform and architecture, and a file name may follow. The
// number in the id is compared by value, so "m-+12" and "m-012" both fit version "12". The offer's
// version has to be in plain form, so "012" is refused even when id and address repeat it.
// Versions reach up to 18446744073709551615, and names up to 128 characters.
TEST(ExpectedKnowledgeSubject, NameVersionAndPathRules) {
  const std::string url = "https://h/local-ai/demo-model-q4/3/windows/x86_64/model.tar";
  // The longest name accepted; the case with one more "n" makes it 129 characters and is refused.
  const std::string name128(128, 'n');
  const struct {
    std::string id, version, url;
    std::string subject;  // empty: refused
  } cases[] = {
      {"demo-model-q4-3", "3", url,
       R"({"model":"demo-model-q4","version":3,"platform":"windows","architecture":"x86_64"})"},
      {"a-b-c-12", "12", "https://h/local-ai/a-b-c/12/linux/arm64/f",
       R"({"model":"a-b-c","version":12,"platform":"linux","architecture":"arm64"})"},
      {"m-+12", "12", "https://h/local-ai/m/12/p/a", R"({"model":"m","version":12,"platform":"p","architecture":"a"})"},
      {"m-012", "12", "https://h/local-ai/m/12/p/a", R"({"model":"m","version":12,"platform":"p","architecture":"a"})"},
      {"m-012", "012", "https://h/local-ai/m/012/p/a", ""},
      {"m-18446744073709551615", "18446744073709551615", "https://h/local-ai/m/18446744073709551615/p/a",
       R"({"model":"m","version":18446744073709551615,"platform":"p","architecture":"a"})"},
      {"m-18446744073709551616", "18446744073709551616", "https://h/local-ai/m/18446744073709551616/p/a", ""},
      {"nodash", "1", url, ""},
      {"-12", "12", "https://h/local-ai//12/p/a", ""},
      {"m-", "", "https://h/local-ai/m//p/a", ""},
      // The name may itself end in "-".
      {"m--1", "1", "https://h/local-ai/m-/1/p/a", R"({"model":"m-","version":1,"platform":"p","architecture":"a"})"},
      {name128 + "-1", "1", "https://h/local-ai/" + name128 + "/1/p/a",
       R"({"model":")" + name128 + R"(","version":1,"platform":"p","architecture":"a"})"},
      {name128 + "n-1", "1", "https://h/local-ai/" + name128 + "n/1/p/a", ""},
      // The first "local-ai" segment decides, even when a later one would match.
      {"m-3", "3", "https://h/x/local-ai/other/3/p/a/local-ai/m/3/p/a", ""},
      {"m-3", "3", "https://h/local-ai/m/3", ""},
      {"m-3", "3", "https://h/local-ai/m/3/p", ""},
      {"m-3", "3", "not a url", ""},
  };
  for (const auto& c : cases) {
    auto subject = expected_knowledge_subject(offer(c.id, c.version, c.url));
    if (c.subject.empty()) {
      ASSERT_FALSE(subject) << c.id << " " << c.url;
      EXPECT_EQ(subject.error().code, "INVALID_CAPABILITY_KNOWLEDGE");
      continue;
    }
    ASSERT_TRUE(subject) << c.id << " " << c.url;
    // Compared as text, which also fixes the order of the members and that the version is written
    // as a number and not as a string.
    EXPECT_EQ(json::write_compact(*subject), c.subject);
  }
  // The id, version and form of address are of a kind the table accepts, so the distribution is
  // what refuses the offer, both when absent and when it is another one.
  Offer other = offer("m-3", "3", "https://h/local-ai/m/3/p/a");
  other.distribution.reset();
  EXPECT_FALSE(expected_knowledge_subject(other));
  other.distribution = "keldo";
  EXPECT_FALSE(expected_knowledge_subject(other));
}

// Extra members such as `manifest` are dropped and the order of the input does not matter. Values
// keep their JSON kind, so 3.0 and "3" both differ from the integer 3. A text that is no object
// gives a key of four nulls instead of an error, which cannot equal a subject derived from an
// offer.
TEST(KnowledgeSubjectKey, KeepsFourMembersAndComparesByKind) {
  auto expected = expected_knowledge_subject(offer("m-3", "3", "https://h/local-ai/m/3/windows/x86_64/f"));
  ASSERT_TRUE(expected);
  const auto key = [](std::string_view text) { return knowledge_subject_key(*json::parse_value(text)); };
  EXPECT_EQ(key(R"({"manifest":{},"architecture":"x86_64","model":"m","version":3,"platform":"windows"})"), *expected);
  EXPECT_NE(key(R"({"model":"m","version":3.0,"platform":"windows","architecture":"x86_64"})"), *expected);
  EXPECT_NE(key(R"({"model":"m","version":"3","platform":"windows","architecture":"x86_64"})"), *expected);
  EXPECT_EQ(json::write_compact(key("[1]")), R"({"model":null,"version":null,"platform":null,"architecture":null})");
}

// `keldo` takes its key id and public key from `key`, and members are initialized in the order
// they are declared, so `key` has to stay above it. `other` is a working key that `keldo` does not
// know.
class SignedReference : public ::testing::Test {
 protected:
  test_support::SigningKey key;
  test_support::SigningKey other{"ai-pack-fedcba9876543210"};
  KeldoSettings keldo{"catalog.test", "credential", key.key_id(), key.public_pem(), ""};

  // A reference that passes for exactly these bytes. The signature is made over the document's
  // bytes, not over the digest.
  json::Object reference(std::string_view bytes) const {
    return {{"sizeBytes", bytes.size()},
            {"sha256", sha256_hex(bytes)},
            {"signatureAlgorithm", "ed25519"},
            {"keyId", key.key_id()},
            {"signature", key.sign_base64(bytes)}};
  }
  // Folds both outcomes into one string, the compact JSON or the error code, so that a case is a
  // single comparison.
  std::string verify(std::string_view bytes, const json::Object& ref, std::uint64_t limit = 1024) const {
    auto result = verify_signed_reference(keldo, bytes, ref, limit);
    return result ? json::write_compact(*result) : result.error().code;
  }
};

TEST_F(SignedReference, ChecksInOrderSizeDigestSignatureThenJson) {
  const std::string document = R"({"a":1})";
  EXPECT_EQ(verify(document, reference(document)), R"({"a":1})");
  EXPECT_EQ(verify(document, reference(document), document.size()), R"({"a":1})");
  // The limit is inclusive: the document has 7 bytes, so a limit of 7 accepts it and a limit of 6
  // refuses it.
  EXPECT_EQ(verify(document, reference(document), document.size() - 1), "INVALID_CAPABILITY_KNOWLEDGE");

  // Starts from a fresh valid reference at each call, so the edits do not add up.
  auto edited = [&](auto edit) {
    json::Object ref = reference(document);
    edit(ref);
    return verify(document, ref);
  };
  EXPECT_EQ(edited([&](json::Object& r) { r["sizeBytes"] = static_cast<double>(document.size()); }),
            "INVALID_CAPABILITY_KNOWLEDGE");
  EXPECT_EQ(edited([](json::Object& r) { r.erase("sizeBytes"); }), "INVALID_CAPABILITY_KNOWLEDGE");
  // The digest is compared as lower-case hex text; the same digest in capitals does not match.
  EXPECT_EQ(edited([&](json::Object& r) {
              std::string upper = sha256_hex(document);
              for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              r["sha256"] = upper;
            }),
            "INVALID_CAPABILITY_KNOWLEDGE");
  // The size and digest are right; the algorithm is refused first, then the key.
  EXPECT_EQ(edited([](json::Object& r) { r["signatureAlgorithm"] = "rsa-sha256"; }),
            "MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED");
  // Key id and signature are both wrong here. The code names the key, so the key is looked at
  // before the signature.
  EXPECT_EQ(edited([&](json::Object& r) {
              r["keyId"] = other.key_id();
              r["signature"] = "short";
            }),
            "MANIFEST_SIGNING_KEY_UNTRUSTED");
  // A genuine signature of the right bytes, but by the other key while `keyId` names the known
  // one.
  EXPECT_EQ(edited([&](json::Object& r) { r["signature"] = other.sign_base64(document); }),
            "MANIFEST_SIGNATURE_INVALID");
  // A 64-byte signature is 88 base64 characters ending in "=="; without the padding 86 are left,
  // and that spelling is refused.
  EXPECT_EQ(edited([&](json::Object& r) {
              std::string text(r["signature"].get_string());
              while (text.ends_with('=')) text.pop_back();
              r["signature"] = text;
            }),
            "MANIFEST_SIGNATURE_INVALID");
  // 65 bytes also encode to 88 characters, so this text has the length of a real signature and yet
  // decodes to one byte too many.
  EXPECT_EQ(edited([&](json::Object& r) { r["signature"] = base64_encode(std::string(65, 'x')).substr(0, 88); }),
            "MANIFEST_SIGNATURE_INVALID");

  // Size, digest and signature are right for these bytes, so the refusal comes from the parsing,
  // which runs last: once for text after the value, once for a repeated member.
  for (const std::string& bad : {std::string(R"({"a":1} x)"), std::string(R"({"a":1,"a":2})")})
    EXPECT_EQ(verify(bad, reference(bad)), "INVALID_CAPABILITY_JSON") << bad;
  // White space after the value is accepted; it counts in the size, the digest and the signature,
  // but not in the parsed result.
  const std::string spaced = "{\"a\":1} \n";
  EXPECT_EQ(verify(spaced, reference(spaced)), R"({"a":1})");
}

// The key id still matches, so the check gets as far as reading the key. The status is 503, as the
// fault lies in the server's own settings and not in the document.
TEST_F(SignedReference, UnusableBuiltInKey) {
  const std::string document = "{}";
  KeldoSettings broken = keldo;
  broken.public_key_pem = "not a key";
  auto result = verify_signed_reference(broken, document, reference(document), 1024);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "INVALID_KELDO_PUBLIC_KEY");
  EXPECT_EQ(result.error().status, 503);
}

}  // namespace
}  // namespace tavrin::server
