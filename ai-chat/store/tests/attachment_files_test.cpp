/*
 * Exercises attachments from adding a source file, through pending and sent states, to the removal
 * of the stored copy. The tests go through the store's own functions and then look at the
 * attachments folder and the recorded rows, so a file and its row are checked against each other.
 * Damage is made by writing straight into that folder, and one test runs the clean-up on a second
 * thread while files are added.
 */
#include "ai-chat/store/attachment_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai-chat/store/tests/store_fixture.hpp"
#include "ai-core/tokens.hpp"

namespace fs = std::filesystem;

namespace tavrin::chat {
namespace {

using platform::testing::mode_of;
using testing::read_file;
using testing::write_plain;

using testing::error_of;

// Gives each test a chat and a source folder that lies apart from the store's attachments folder,
// so the source files never count as stored copies.
class AttachmentsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    chat = new_chat();
    fs::create_directories(folder / "src");
  }

  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path file = folder / "src" / name;
    write_plain(file, bytes);
    return file;
  }

  ChatResult<AttachmentInfo> add(const fs::path& file, std::uint64_t limit = 1 << 20) {
    return add_attachment_file(*store, chat.id, file, "text", "text/plain", limit);
  }

  std::size_t stored_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(data() / "attachments"), {}));
  }

  std::string recorded_sha256(const std::string& id) {
    // Takes the store lock, so a test must not call this while holding one. A failed query also
    // reads as "no row".
    StoreLock lock = store->lock();
    Statement statement = lock.prepare("SELECT sha256 FROM attachments WHERE id=?");
    return statement.bind(id).step().value_or(false) ? statement.text(0) : std::string("no row");
  }

  ChatSummary chat;
};

TEST_F(AttachmentsTest, CopyIsStoredWithItsDigestAndReadBack) {
  const fs::path file = source("notes.md", "# notes\n");
  auto info = add_attachment_file(*store, chat.id, file, "text", "text/markdown", 1 << 20);
  ASSERT_TRUE(info.has_value()) << info.error().code;
  EXPECT_TRUE(validate_local_id(info->id));
  EXPECT_EQ(info->name, "notes.md");
  EXPECT_EQ(info->bytes, 8u);
  EXPECT_EQ(info->mime, "text/markdown");
  EXPECT_EQ(info->kind, "text");
  const fs::path copy = data() / "attachments" / info->id;
  EXPECT_EQ(read_file(copy), "# notes\n");
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(recorded_sha256(info->id), sha256_hex("# notes\n"));
  // The source is rewritten after the add, so the old text can only come from the stored copy.
  write_plain(file, "changed at its source");
  EXPECT_EQ(read_attachment_data(*store, *info).value(), "# notes\n");
  EXPECT_EQ(list_attachments(*store, chat.id, std::nullopt).value(), std::vector<AttachmentInfo>{*info});
  auto detail = chat_detail_page(*store, chat.id, std::nullopt).value();
  EXPECT_EQ(detail.at("attachments").as_array().size(), 1u);
}

TEST_F(AttachmentsTest, SourcesThatAreRefused) {
  fs::create_directories(folder / "src" / "a-folder");
  const fs::path target = source("target.txt", "x");
  fs::create_symlink(target, folder / "src" / "link.txt");
  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string expected;
  };
  // The limit is inclusive: 100 bytes pass at a limit of 100 and 101 do not. A folder and a link
  // are refused with the size error although the limit is far away, while a path that runs through
  // a plain file counts as missing.
  const std::vector<Case> cases = {
      {source("exact.txt", std::string(100, 'e')), 100, "ok"},
      {source("over.txt", std::string(101, 'o')), 100, "FILE_SIZE_LIMIT"},
      {source("empty.txt", ""), 100, "ok"},
      {folder / "src" / "a-folder", 1 << 20, "FILE_SIZE_LIMIT"},
      {folder / "src" / "link.txt", 1 << 20, "FILE_SIZE_LIMIT"},
      {folder / "src" / "missing.txt", 1 << 20, "ATTACHMENT_SOURCE_MISSING"},
      {folder / "src" / "no-folder" / "missing.txt", 1 << 20, "ATTACHMENT_SOURCE_MISSING"},
      {folder / "src" / "target.txt" / "under-a-file.txt", 1 << 20, "ATTACHMENT_SOURCE_MISSING"},
      {source("tab\there.txt", "x"), 1 << 20, "INVALID_FILENAME"},
      {source("bad\xFFname.txt", "x"), 1 << 20, "INVALID_FILENAME"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(add(c.path, c.limit)), c.expected) << c.path;
  EXPECT_EQ(stored_files(), 2u);  // only the accepted ones left a copy
  EXPECT_EQ(list_attachments(*store, chat.id, std::nullopt)->size(), 2u);
  // The one-byte source fits the limit of 9, which leaves the unknown chat id as the reason for
  // the refusal.
  EXPECT_EQ(error_of(add_attachment_file(*store, "77777777-7777-4777-8777-777777777777", target, "text", "text/plain", 9)),
            "CHAT_NOT_FOUND");
}

TEST(AttachmentNames, LengthAndCharacters) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The 127 letters plus one two-byte character make 129 bytes and pass. U+00A0, a no-break space,
  // is allowed, while the control characters tab, U+007F and U+0085 are not. The last name ends in
  // the middle of a two-byte sequence.
  const std::vector<Case> cases = {
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {std::string(127, 'n') + "\xC3\xA4", true},  // 129 bytes
      {"photo \xC2\xA0.png", true},
      {"", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},
      {"a\xC3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_attachment_name(c.name).has_value(), c.valid) << c.name;
  EXPECT_EQ(check_attachment_name("").error().code, "INVALID_FILENAME");
}

TEST_F(AttachmentsTest, AtMostEightPendingUntilATurnTakesThem) {
  std::vector<AttachmentInfo> added;
  for (int i = 0; i < 8; ++i) {
    auto info = add(source("f" + std::to_string(i) + ".txt", std::to_string(i)));
    ASSERT_TRUE(info.has_value());
    added.push_back(*info);
  }
  // The limit counts pending attachments of the chat, not all it ever had: the same file is
  // accepted below once the turn has taken the first eight.
  EXPECT_EQ(error_of(add(source("ninth.txt", "9"))), "ATTACHMENT_LIMIT");
  ASSERT_TRUE(append_turn(*store, chat.id, "look at these", "model-a"));
  EXPECT_TRUE(list_attachments(*store, chat.id, std::nullopt)->empty());
  const auto messages = load_conversation(*store, chat.id).value();
  EXPECT_EQ(messages[0].attachments, added);  // in the order they were added
  EXPECT_TRUE(messages[1].attachments.empty());
  EXPECT_EQ(error_of(add(source("ninth.txt", "9"))), "ok");
}

TEST_F(AttachmentsTest, AConversationCarriesEachMessagesAttachmentsAsItsPagesDo) {
  auto first = add(source("a.txt", "a")).value();
  auto second = add(source("b.txt", "b")).value();
  finished_turn(chat.id, "two", "ok");
  auto third = add(source("c.txt", "c")).value();
  finished_turn(chat.id, "one", "ok");
  // Added after the last turn, so it belongs to no message and has to show up only in the pending
  // list, in the clone as well.
  auto pending = add(source("d.txt", "d")).value();
  const ChatSummary copy = clone_chat(*store, chat.id, testing::first_connection.id).value();
  for (const std::string& id : {chat.id, copy.id}) {
    const auto whole = load_conversation(*store, id).value();
    ASSERT_EQ(whole.size(), 4u);
    EXPECT_EQ(whole[0].attachments, (std::vector<AttachmentInfo>{first, second}));
    EXPECT_TRUE(whole[1].attachments.empty());
    EXPECT_EQ(whole[2].attachments, std::vector<AttachmentInfo>{third});
    EXPECT_EQ(whole[3].attachments, std::vector<AttachmentInfo>{});
    // Four messages fit one page, so both ways of loading must give equal results, attachments
    // included.
    EXPECT_EQ(whole, load_message_page(*store, id, std::nullopt).value());
  }
  EXPECT_EQ(list_attachments(*store, copy.id, std::nullopt).value(), std::vector<AttachmentInfo>{pending});
}

TEST_F(AttachmentsTest, DamagedMissingOrLinkedCopies) {
  const auto info = add(source("a.txt", "abcdef")).value();
  const fs::path copy = data() / "attachments" / info.id;
  // Same length with one letter changed, so the size cannot reveal it and the digest has to. The
  // next write has 7 bytes where 6 were recorded.
  write_plain(copy, "abcdeF");
  EXPECT_EQ(error_of(read_attachment_data(*store, info)), "ATTACHMENT_DAMAGED");
  write_plain(copy, "abcdefg");
  EXPECT_EQ(error_of(read_attachment_data(*store, info)), "ATTACHMENT_DAMAGED");
  fs::remove(copy);
  EXPECT_EQ(error_of(read_attachment_data(*store, info)), "LOCAL_STORAGE_UNAVAILABLE");
  // The link leads to the right bytes and is still refused: the copy itself must be a plain file.
  fs::create_symlink(source("same.txt", "abcdef"), copy);
  EXPECT_EQ(error_of(read_attachment_data(*store, info)), "UNSAFE_STORAGE_PATH");

  // The link is still in place here, so getting the size error shows that the recorded size is
  // checked before the file. The id with a path in it is likewise refused for its form.
  AttachmentInfo huge = info;
  huge.bytes = max_attachment_read_bytes + 1;
  EXPECT_EQ(error_of(read_attachment_data(*store, huge)), "FILE_SIZE_LIMIT");
  AttachmentInfo escaping = info;
  escaping.id = "../history.sqlite3";
  EXPECT_EQ(error_of(read_attachment_data(*store, escaping)), "INVALID_LOCAL_ID");
  AttachmentInfo unknown = info;
  // A well-formed id with a matching file but no row: the file alone is not enough to be read.
  unknown.id = "88888888-8888-4888-8888-888888888888";
  write_plain(data() / "attachments" / unknown.id, "abcdef");
  EXPECT_EQ(error_of(read_attachment_data(*store, unknown)), "LOCAL_DATABASE_UNAVAILABLE");
}

TEST_F(AttachmentsTest, FilesLiveAsLongAsAReference) {
  const auto only = add(source("only.txt", "1")).value();
  const auto shared = add(source("shared.txt", "2")).value();
  auto copy = clone_chat(*store, chat.id, testing::first_connection.id);
  ASSERT_TRUE(copy.has_value());
  auto copied = chat_detail_page(*store, copy->id, std::nullopt).value();
  EXPECT_EQ(copied.at("attachments").as_array().size(), 2u);

  // The clone shares the attachment ids, so the first removal drops one of two references and the
  // second drops the last, taking file and row along.
  ASSERT_TRUE(remove_pending_attachment(*store, copy->id, only.id));
  ASSERT_TRUE(remove_pending_attachment(*store, chat.id, only.id));
  EXPECT_FALSE(fs::exists(data() / "attachments" / only.id));
  EXPECT_EQ(recorded_sha256(only.id), "no row");
  // Removing it once more succeeds, so a repeated request does no harm.
  EXPECT_EQ(error_of(remove_pending_attachment(*store, chat.id, only.id)), "ok");

  ASSERT_TRUE(remove_pending_attachment(*store, chat.id, shared.id));
  EXPECT_TRUE(fs::exists(data() / "attachments" / shared.id));  // the copy still holds it
  ASSERT_TRUE(append_turn(*store, copy->id, "sent", "model-a"));
  // The call reports success but leaves the sent message its attachment, which the read after it
  // proves.
  ASSERT_TRUE(remove_pending_attachment(*store, copy->id, shared.id));  // sent: not pending
  EXPECT_EQ(read_attachment_data(*store, shared).value(), "2");
  ASSERT_TRUE(delete_chat(*store, chat.id));
  EXPECT_TRUE(fs::exists(data() / "attachments" / shared.id));
  // The clone's message held the last reference, so the file goes with this chat and the folder
  // ends up empty.
  ASSERT_TRUE(delete_chat(*store, copy->id));
  EXPECT_FALSE(fs::exists(data() / "attachments" / shared.id));
  EXPECT_EQ(stored_files(), 0u);
}

// A clean-up running while files are added must not take a copy that is
// written but not yet recorded.
TEST_F(AttachmentsTest, CleanUpLeavesAddsInFlightAlone) {
  std::atomic<bool> adding{true};
  std::thread cleaner([&] {
    while (adding) {
      EXPECT_TRUE(remove_unreferenced_attachments(*store));
      std::this_thread::yield();
    }
  });
  std::vector<AttachmentInfo> added;
  // Five rounds of eight give 40 files. A round cannot be longer, since eight is the pending
  // limit; the turn at its end makes room for the next.
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 8; ++i) {
      auto info = add(source("f.txt", std::string(4096, static_cast<char>('a' + i))));
      ASSERT_TRUE(info.has_value()) << info.error().code;
      added.push_back(*info);
    }
    ASSERT_TRUE(append_turn(*store, chat.id, "turn", "model-a"));
    // The last message is the turn's answer; it is marked completed so that no round begins with
    // an unfinished one.
    auto answer = load_conversation(*store, chat.id)->back();
    answer.status = "completed";
    ASSERT_TRUE(update_assistant_message(*store, answer));
  }
  // The flag must fall before the join, or the cleaner would loop forever. Reading every file
  // afterwards shows that none was taken, whichever moment a clean-up hit.
  adding = false;
  cleaner.join();
  for (const AttachmentInfo& info : added) EXPECT_TRUE(read_attachment_data(*store, info)) << info.id;
}

}  // namespace
}  // namespace tavrin::chat
