/*
 * Checks the table of embedded front-end files from three sides: lookup by request path, the set
 * of files it holds, and the content security policy computed from it. The tests read the same
 * table from `embedded::chat_front_end()` and share no other state, so their order does not
 * matter. The policy test hashes the script bytes itself and compares the whole policy string, so
 * a changed directive fails as surely as a wrong hash.
 */
#include "ai-chat/main/front_end_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <regex>

#include "ai-core/tokens.hpp"
#include "embedded/chat_front_end.hpp"

namespace {

using namespace tavrin;

// Encodes the 32 raw digest bytes, not their hex form, as a policy's sha256 source requires. The
// length is passed explicitly because a digest may contain zero bytes.
std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

TEST(FrontEndAssets, ThePageAndItsFilesAreServedByPathOnly) {
  const auto& files = embedded::chat_front_end();
  const auto* page = chat::find_front_end_asset(files, "/");
  ASSERT_NE(page, nullptr);
  // Equal pointers mean the same table entry: the query and the fragment play no part in the
  // lookup.
  EXPECT_EQ(page, chat::find_front_end_asset(files, "/index.html?x=1#top"));
  EXPECT_TRUE(std::string_view(page->content_type).starts_with("text/html"));
  EXPECT_NE(page->bytes.find("<title>Tavrin AI Chat</title>"), std::string_view::npos);
  EXPECT_NE(chat::find_front_end_asset(files, "/icon.png"), nullptr);
  EXPECT_NE(chat::find_front_end_asset(files, "/server-icon.png"), nullptr);
  // Paths are not normalised: a missing leading slash, a doubled one, a folder name or a `..` step
  // finds nothing.
  for (auto path : {"index.html", "/missing.js", "/assets", "//index.html", "/../index.html"}) {
    EXPECT_EQ(chat::find_front_end_asset(files, path), nullptr) << path;
  }
  // Every file the page names is in the table.
  std::size_t named = 0;
  for (const auto& file : files.files()) {
    if (!std::string_view(file.path).starts_with("assets/index-")) continue;
    // Table paths have no leading slash, while the page refers to its files with one.
    EXPECT_NE(page->bytes.find(std::string("/").append(file.path)), std::string_view::npos) << file.path;
    ++named;
  }
  EXPECT_EQ(named, 2u);  // the main script and the style sheet
}

// Each file of the table is one of its roles, named with an eight-character content part.
TEST(FrontEndAssets, TheTableHoldsOneFileOfEachRoleAndNothingElse) {
  const std::vector<std::pair<std::string, std::regex>> roles{
      {"page", std::regex("index\\.html")},
      {"main script", std::regex("assets/index-[A-Za-z0-9_-]{8}\\.js")},
      {"style sheet", std::regex("assets/index-[A-Za-z0-9_-]{8}\\.css")},
      {"settings", std::regex("assets/Settings-[A-Za-z0-9_-]{8}\\.js")},
      {"answer renderer", std::regex("assets/Markdown-[A-Za-z0-9_-]{8}\\.js")},
      {"licence list", std::regex("assets/Licenses-[A-Za-z0-9_-]{8}\\.js")},
      {"icon", std::regex("icon\\.png")},
      {"server icon", std::regex("server-icon\\.png")},
  };
  std::map<std::string, int> found;
  for (const auto& file : embedded::chat_front_end().files()) {
    const std::string path(file.path);
    // The whole path must match, so `assets/index-abcdefgh.js.map` would fit no role.
    auto role = std::find_if(roles.begin(), roles.end(), [&](const auto& r) { return std::regex_match(path, r.second); });
    ASSERT_NE(role, roles.end()) << "unexpected file " << path;
    ++found[role->first];
  }
  // Indexing adds a zero for a role never met, so a missing file fails here just as a duplicate
  // does.
  for (const auto& [role, pattern] : roles) EXPECT_EQ(found[role], 1) << role;
  // The licence list is its own module, carrying the generated list.
  const auto licences = std::find_if(embedded::chat_front_end().files().begin(), embedded::chat_front_end().files().end(),
                                     [](const auto& f) { return std::string_view(f.path).starts_with("assets/Licenses-"); });
  ASSERT_NE(licences, embedded::chat_front_end().files().end());
  EXPECT_NE(licences->bytes.find("\"react-markdown\""), std::string_view::npos);
  EXPECT_NE(licences->bytes.find("\"libwebkit2gtk-4.1-0\""), std::string_view::npos);
}

TEST(FrontEndAssets, ThePolicyHoldsTheHashOfEveryServedScriptAndNothingElse) {
  const auto& files = embedded::chat_front_end();
  std::string hashes;
  for (const auto& file : files.files()) {
    // Hashes are joined in table order, each with a leading space, so the policy must list them in
    // that order too.
    if (std::string_view(file.path).ends_with(".js")) hashes += " 'sha256-" + sha256_base64(file.bytes) + "'";
  }
  // Without a script, the comparison below would hold no hash at all and prove little.
  ASSERT_FALSE(hashes.empty());
  EXPECT_EQ(chat::content_security_policy(files),
            "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; script-src 'self'" + hashes +
                "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'");
  // The second argument takes the place of 'none' in connect-src; the semicolon shows that nothing
  // follows it.
  EXPECT_NE(chat::content_security_policy(files, "'self'").find("connect-src 'self';"), std::string::npos);
}

}  // namespace
