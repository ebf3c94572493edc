/*
 * Tests which callers may own stored files and how an input_file part turns into attached text.
 * The fixture builds a server state with four client keys and a file store in a temporary folder,
 * and the tests call file_owner or resolve_input_file on it with hand-made Auth values. Results
 * are flattened to strings, so success texts and error codes are compared the same way.
 */
#include "ai-server/files/input_files.hpp"

#include <gtest/gtest.h>

#include "ai-core/config/security_record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/files/file_store.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;

std::string text_or_code(const Result<std::string>& result) { return result ? *result : result.error().code; }
// The status follows the code, so a refusal reads like "FILE_NOT_FOUND 404" and one comparison
// checks both.
std::string text_or_code(const Result<json::Object>& result) {
  return result ? std::string(result->at("text").as_string()) : result.error().code + " " + std::to_string(result.error().status);
}

class InputFileOwners : public ::testing::Test {
 protected:
  // The keys differ in scope and revocation, so a refusal can be traced to one of them. The
  // records go in first, because the finished Security is then moved into the shared state.
  void SetUp() override {
    data_ = testing::temp_folder("input-files");
    state_ = testing::make_test_state(data_);
    Security security = fresh_security(random_token());
    for (const auto& [id, scopes, revoked] : std::vector<std::tuple<std::string, std::vector<std::string>, bool>>{
             {inference_, {"inference"}, false}, {admin_, {"admin"}, false}, {read_, {"read"}, false},
             {revoked_, {"inference"}, true}}) {
      ClientKey key = make_client_key(id, "test", random_token(), scopes, 1);
      key.revoked = revoked;
      ASSERT_TRUE(insert_client_key(security, std::move(key)));
    }
    state_.shared->value.security.replace(std::move(security));
    auto store = load_file_store(data_, state_.clock);
    ASSERT_TRUE(store);
    state_.files = *store;
  }

  // The key's record is not looked up, so a test can claim scopes that the record does not have.
  static Auth key_auth(const std::string& id, std::vector<std::string> scopes) {
    return Auth{"key:" + id, std::move(scopes), false, true, true};
  }

  // A stored file of the inference key.
  std::string store_file(const std::string& content) {
    // The order matters: reserve, count the bytes, write into the reserved folder, then commit.
    // The checks are EXPECT because ASSERT macros do not compile in a function that returns a
    // value.
    auto reservation = reserve_upload(state_.files, "key:" + inference_);
    EXPECT_TRUE(add_upload_bytes(*reservation, content.size()));
    testing::write_file(reservation->folder() / "content", content);
    auto file = commit_upload(*reservation, "notes.md", 3600);
    return std::string(file->at("id").as_string());
  }

  fs::path data_;
  AppState state_;
  std::string inference_ = new_uuid_v4();
  std::string admin_ = new_uuid_v4();
  std::string read_ = new_uuid_v4();
  std::string revoked_ = new_uuid_v4();
};

TEST_F(InputFileOwners, OnlyALiveKeyWithAFileScopeOwnsFiles) {
  // The third row is accepted although its Auth carries no scopes, its first flag being set. The
  // ninth differs from the first only in its second flag and is refused.
  const std::vector<std::pair<Auth, std::string>> cases{
      {key_auth(inference_, {"inference"}), "key:" + inference_},
      {key_auth(admin_, {"admin"}), "key:" + admin_},
      {Auth{"key:" + inference_, {}, true, true, true}, "key:" + inference_},
      {key_auth(read_, {"read"}), "FILE_CLIENT_KEY_REQUIRED"},
      {key_auth(read_, {"inference"}), "FILE_CLIENT_KEY_REQUIRED"},  // the record's scopes count too
      {key_auth(revoked_, {"inference"}), "FILE_CLIENT_KEY_REQUIRED"},
      {key_auth(new_uuid_v4(), {"inference"}), "FILE_CLIENT_KEY_REQUIRED"},
      {Auth{"administrator", {}, true, true, true}, "FILE_CLIENT_KEY_REQUIRED"},
      {Auth{"key:" + inference_, {"inference"}, false, false, true}, "FILE_CLIENT_KEY_REQUIRED"},
      {Auth{"key:", {"inference"}, false, true, true}, "FILE_CLIENT_KEY_REQUIRED"},
      {Auth{"ip:local", {"inference"}, false, true, true}, "FILE_CLIENT_KEY_REQUIRED"},
  };
  for (const auto& [auth, expected] : cases)
    EXPECT_EQ(text_or_code(file_owner(state_, auth)), expected) << auth.subject;
}

TEST_F(InputFileOwners, StoredAndInlineParts) {
  const std::string id = store_file("\xEF\xBB\xBFstored text");
  const Auth owner = key_auth(inference_, {"inference"});
  const Auth other = key_auth(admin_, {"admin"});
  const Auth session{"administrator", {}, true, true, true};
  // Each call starts a new budget, so earlier parts do not count against later ones.
  auto resolve = [&](const Auth& auth, const std::string& part) {
    InputFileBudget budget;
    return text_or_code(resolve_input_file(budget, state_, auth, *json::parse_value(part)));
  };
  // The three-byte UTF-8 mark that starts the stored content does not appear in the resolved text.
  EXPECT_EQ(resolve(owner, R"({"type":"input_file","file_id":")" + id + R"("})"),
            "[Attached file \"notes.md\"]\nstored text\n[End attached file]");
  // Another key's file and an id that was never stored get the same answer.
  EXPECT_EQ(resolve(other, R"({"file_id":")" + id + R"("})"), "FILE_NOT_FOUND 404");
  EXPECT_EQ(resolve(owner, R"({"file_id":"file-unknown"})"), "FILE_NOT_FOUND 404");
  // The owner is checked before the id's type.
  EXPECT_EQ(resolve(session, R"({"file_id":7})"), "FILE_CLIENT_KEY_REQUIRED 401");
  EXPECT_EQ(resolve(owner, R"({"file_id":7})"), "INVALID_FILE_ID 400");
  // Inline data needs no key at all.
  EXPECT_EQ(resolve(Auth{"ip:local", {}, false, false, true}, R"({"filename":"a.txt","file_data":"aGk="})"),
            "[Attached file \"a.txt\"]\nhi\n[End attached file]");

  // Content changed on disk: refused, and the record stays.
  testing::write_file(state_.files->base() / id / "content", "\xEF\xBB\xBFstored texT");
  // The changed content is still 14 bytes long, so comparing sizes alone would not notice it.
  EXPECT_EQ(resolve(owner, R"({"file_id":")" + id + R"("})"), "FILE_STORAGE_CORRUPT 503");
  EXPECT_EQ(state_.files->with_entries([](FileEntries& e) { return e.records.size(); }), 1u);

  // The stored file's 14 bytes, its mark included, count against the budget.
  testing::write_file(state_.files->base() / id / "content", "\xEF\xBB\xBFstored text");
  const json::Value by_id = *json::parse_value(R"({"file_id":")" + id + R"("})");
  InputFileBudget fits{0, input_file_bytes_limit - 14};
  EXPECT_TRUE(resolve_input_file(fits, state_, owner, by_id));
  // One byte too many: limit - 13 + 14 is limit + 1, while the case before lands exactly on the
  // limit.
  InputFileBudget over{0, input_file_bytes_limit - 13};
  EXPECT_EQ(text_or_code(resolve_input_file(over, state_, owner, by_id)), "INPUT_FILE_LIMIT 400");
}

}  // namespace
}  // namespace tavrin::server
