#include "ai-chat/main/front_end_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "ai-core/tokens.hpp"
#include "embedded/chat_front_end.hpp"

namespace {

using namespace tavrin;

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

TEST(FrontEndAssets, ThePageAndItsFilesAreServedByPathOnly) {
  const auto& files = embedded::chat_front_end();
  const auto* page = chat::find_front_end_asset(files, "/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page, chat::find_front_end_asset(files, "/index.html?x=1#top"));
  EXPECT_TRUE(std::string_view(page->content_type).starts_with("text/html"));
  EXPECT_NE(page->bytes.find("<title>Tavrin AI Chat</title>"), std::string_view::npos);
  EXPECT_NE(chat::find_front_end_asset(files, "/icon.png"), nullptr);
  EXPECT_NE(chat::find_front_end_asset(files, "/server-icon.png"), nullptr);
  for (auto path : {"index.html", "/missing.js", "/assets", "//index.html", "/../index.html"}) {
    EXPECT_EQ(chat::find_front_end_asset(files, path), nullptr) << path;
  }
  // Every file the page names is in the table.
  std::size_t named = 0;
  for (const auto& file : files.files()) {
    if (!std::string_view(file.path).starts_with("assets/index-")) continue;
    EXPECT_NE(page->bytes.find("/" + std::string(file.path)), std::string_view::npos) << file.path;
    ++named;
  }
  EXPECT_EQ(named, 2u);  // the main script and the style sheet
}

TEST(FrontEndAssets, ThePolicyHoldsTheHashOfEveryServedScriptAndNothingElse) {
  const auto& files = embedded::chat_front_end();
  std::string hashes;
  for (const auto& file : files.files()) {
    if (std::string_view(file.path).ends_with(".js")) hashes += " 'sha256-" + sha256_base64(file.bytes) + "'";
  }
  ASSERT_FALSE(hashes.empty());
  EXPECT_EQ(chat::content_security_policy(files),
            "default-src 'self'; connect-src 'none'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; script-src 'self'" + hashes +
                "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_NE(chat::content_security_policy(files, "'self'").find("connect-src 'self';"), std::string::npos);
}

}  // namespace
