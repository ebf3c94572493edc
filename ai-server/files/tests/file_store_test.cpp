/*
 * Exercises the file store directly, without HTTP: loading a data directory, reserving and
 * committing uploads, reading them back, quotas, upload slots and the sweep. The load tests lay
 * entries out on disk by hand and look at what the start accepts, removes or refuses. The
 * `FileStoreUse` tests share a fixture whose store runs on a clock they move by writing `*time_`,
 * and they send uploads through reserve, count, write and commit, in that order. Results are
 * mostly compared as "CODE status" strings.
 */
#include "ai-server/files/file_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::temp_folder;
using testing::write_file;

constexpr std::uint64_t now = 1'700'000'000;
const std::string id_a = "file-0d6f3c1e-8a4b-4c2d-9e1f-2a3b4c5d6e7f";
const std::string id_b = "file-11111111-2222-4333-8444-555555555555";

// The closure shares the counter and reads it at each call, so writing a new value moves the clock
// of a store that is already loaded.
UnixClock fixed_clock(std::shared_ptr<std::uint64_t> time) {
  return [time] { return *time; };
}

// A record that is valid at `now`: created 10 seconds before it and expiring 3600 after, a
// lifetime of 3610 seconds. Size and digest are taken from `content`, so a test that wants a
// mismatch changes a field afterwards.
Record live_record(const std::string& id, const std::string& content, std::string owner = "key:k1") {
  return Record{id, std::move(owner), "notes.md", content.size(), sha256_hex(content), now - 10, now + 3600, false};
}

// A committed file as the store leaves it on disk.
void put_entry(const fs::path& data, const Record& record, const std::optional<std::string>& content) {
  const fs::path folder = data / "user-files" / record.id;
  fs::create_directories(folder);
  write_file(folder / "record.json", write_file_record_json(record));
  // With nullopt the entry has a record but no content file, which is an error for a live record
  // and harmless for a deleted or expired one.
  if (content) write_file(folder / "content", *content);
}

std::string code_of(const ApiError& error) { return error.code + " " + std::to_string(error.status); }

// Reduces a result to "ok" or its code and status, such as "FILE_NOT_FOUND 404", so that results
// of different types compare the same way. The value itself is dropped.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : code_of(result.error());
}

TEST(FileStoreLoad, EmptyDataDirectoryGetsAProtectedFolder) {
  const fs::path data = temp_folder("files-empty");
  auto store = load_file_store(data, [] { return now; });
  ASSERT_TRUE(store) << code_of(store.error());
  struct stat info {};
  // `lstat` does not follow links, so the mode read is that of the entry itself.
  ASSERT_EQ(::lstat((data / "user-files").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ((*store)->with_entries([](FileEntries& e) { return e.records.size(); }), 0u);
}

// Each case damages one thing in an otherwise acceptable data directory. Damaged names, records
// and sizes give FILE_STORAGE_CORRUPT 503, while content that is missing or has a second hard link
// gives STORAGE_UNAVAILABLE 500.
TEST(FileStoreLoad, EntriesThatStopTheStart) {
  const std::string content = "hello";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string expected;
  };
  // Builds an arrangement that changes one field of a good record before it is written; the
  // content stays "hello", 5 bytes. The inner lambda captures by copy because it runs after
  // `with_record` has returned and `change` is gone.
  auto with_record = [&](std::function<void(Record&)> change) {
    return [=](const fs::path& data) {
      Record record = live_record(id_a, content);
      change(record);
      put_entry(data, record, content);
    };
  };
  const std::vector<Case> cases{
      {"upper-case uuid",
       [&](const fs::path& data) { put_entry(data, live_record("file-0D6F3C1E-8A4B-4C2D-9E1F-2A3B4C5D6E7F", content), content); },
       "FILE_STORAGE_CORRUPT 503"},
      {"plain file", [](const fs::path& data) { write_file(data / "user-files" / id_a, "x"); }, "FILE_STORAGE_CORRUPT 503"},
      {"no prefix", [](const fs::path& data) { fs::create_directories(data / "user-files" / id_a.substr(5)); },
       "FILE_STORAGE_CORRUPT 503"},
      {"linked folder",
       [](const fs::path& data) {
         // The link bears a well-formed id and leads to a real folder, so being a link is the one
         // thing wrong with it.
         fs::create_directories(data / "elsewhere");
         fs::create_directory_symlink(data / "elsewhere", data / "user-files" / id_a);
       },
       "FILE_STORAGE_CORRUPT 503"},
      {"record of 4097 bytes",
       [&](const fs::path& data) {
         put_entry(data, live_record(id_a, content), content);
         std::string text = write_file_record_json(live_record(id_a, content));
         // Spaces after the closing brace leave the JSON valid, so the length alone, one byte past
         // 4096, is the reason for the refusal.
         text += std::string(4097 - text.size(), ' ');
         write_file(data / "user-files" / id_a / "record.json", text);
       },
       "FILE_STORAGE_CORRUPT 503"},
      {"record is a folder",
       [&](const fs::path& data) { fs::create_directories(data / "user-files" / id_a / "record.json"); },
       "FILE_STORAGE_CORRUPT 503"},
      {"repeated key",
       [&](const fs::path& data) {
         put_entry(data, live_record(id_a, content), content);
         std::string text = write_file_record_json(live_record(id_a, content));
         // Position 1 is just after the opening brace. The added value is the true size of
         // "hello", so the repetition is refused even where both values agree.
         text.insert(1, "\"bytes\":5,");
         write_file(data / "user-files" / id_a / "record.json", text);
       },
       "FILE_STORAGE_CORRUPT 503"},
      {"id of another folder",
       [&](const fs::path& data) {
         put_entry(data, live_record(id_a, content), content);
         // The record is valid in itself but names `id_b` inside the folder of `id_a`; the two
         // have to agree.
         write_file(data / "user-files" / id_a / "record.json", write_file_record_json(live_record(id_b, content)));
       },
       "FILE_STORAGE_CORRUPT 503"},
      {"owner of 257 bytes", with_record([](Record& r) { r.owner = "key:" + std::string(253, 'k'); }), "FILE_STORAGE_CORRUPT 503"},
      {"owner without key:", with_record([](Record& r) { r.owner = "ip:local"; }), "FILE_STORAGE_CORRUPT 503"},
      {"short digest", with_record([](Record& r) { r.sha256.pop_back(); }), "FILE_STORAGE_CORRUPT 503"},
      {"file name refused", with_record([](Record& r) { r.filename = "notes.exe"; }), "FILE_STORAGE_CORRUPT 503"},
      {"over 4 MiB", with_record([](Record& r) { r.bytes = 4'194'305; }), "FILE_STORAGE_CORRUPT 503"},
      {"lifetime 2592001", with_record([](Record& r) { r.expires_at = r.created_at + 2'592'001; }), "FILE_STORAGE_CORRUPT 503"},
      {"no lifetime", with_record([](Record& r) { r.expires_at = r.created_at; }), "FILE_STORAGE_CORRUPT 503"},
      {"content of another size", with_record([](Record& r) { r.bytes = 4; }), "FILE_STORAGE_CORRUPT 503"},
      {"content missing",
       [&](const fs::path& data) { put_entry(data, live_record(id_a, content), std::nullopt); }, "STORAGE_UNAVAILABLE 500"},
      {"content hard-linked",
       [&](const fs::path& data) {
         put_entry(data, live_record(id_a, content), content);
         // The second name lies outside the store, yet it raises the link count of the content
         // file, through which the bytes could be changed from elsewhere.
         fs::create_hard_link(data / "user-files" / id_a / "content", data / "copy");
       },
       "STORAGE_UNAVAILABLE 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = temp_folder("files-corrupt");
    // The linked-folder case puts its link straight into this folder, so it has to exist before
    // `arrange` runs.
    fs::create_directories(data / "user-files");
    c.arrange(data);
    EXPECT_EQ(outcome(load_file_store(data, [] { return now; })), c.expected);
    // The entry is named for the administrator, with what is wrong with it.
    if (c.expected.starts_with("FILE_STORAGE_CORRUPT")) {
      const auto noted = last_corrupt_state_file();
      ASSERT_TRUE(noted.has_value());
      // The trailing slash asks for a path below the folder: naming `user-files` itself would not
      // tell the administrator which entry to look at.
      EXPECT_TRUE(noted->string().starts_with((data / "user-files").string() + "/")) << *noted;
      EXPECT_FALSE(last_corrupt_state_problem().empty());
    }
  }
}

// A stray file among the uploaded files stops the start, and the server
// says which file and what is wrong with it.
TEST(FileStoreLoad, AStartStoppedByADamagedStoreNamesTheFile) {
  const fs::path data = temp_folder("files-stray");
  const fs::path stray = data / "user-files" / "notes.txt";
  write_file(stray, "x");
  const auto run = testing::run_server_command({"--data-dir", data.string(), "--port", "0"});
  EXPECT_EQ(run.exit_status, 1);
  // The server prints the resolved path, so the expected one goes through `canonical` too; they
  // would differ if the temporary folder were reached through a link.
  EXPECT_EQ(run.err, "FILE_STORAGE_CORRUPT " + fs::canonical(stray).string() +
                         ": not named as an uploaded file (file- and a lower-case UUID)\n");
}

// Four entries, of which one is live. The deleted and expired ones lack their content file and the
// fourth lacks its record, and none of this stops the start: they are removed from disk and do not
// appear among the records.
TEST(FileStoreLoad, KeepsLiveRecordsAndSweepsTheRest) {
  const fs::path data = temp_folder("files-load");
  const std::string content = "\xEF\xBB\xBFhello";
  // An owner of just "key:", with nothing after the prefix, is accepted by the load.
  Record live = live_record(id_a, content, "key:");
  // The longest lifetime accepted, 30 days of 86,400 seconds; one second more is refused in the
  // cases above.
  live.expires_at = live.created_at + 2'592'000;
  put_entry(data, live, content);
  // An unknown key is ignored.
  std::string text = write_file_record_json(live);
  // Inserts before the closing brace, so the text remains one valid object.
  text.insert(text.size() - 1, ",\"purpose\":\"x\"");
  write_file(data / "user-files" / id_a / "record.json", text);

  Record deleted = live_record(id_b, content);
  deleted.deleted = true;
  deleted.expires_at = deleted.created_at;  // not checked once deleted
  put_entry(data, deleted, std::nullopt);
  const std::string id_c = "file-33333333-2222-4333-8444-555555555555";
  Record expired = live_record(id_c, content);
  // Expiring exactly at `now` already counts as expired.
  expired.expires_at = now;
  put_entry(data, expired, std::nullopt);
  const std::string id_d = "file-44444444-2222-4333-8444-555555555555";
  fs::create_directories(data / "user-files" / id_d);  // never committed
  write_file(data / "user-files" / id_d / "content", "partial");

  auto store = load_file_store(data, [] { return now; });
  ASSERT_TRUE(store) << code_of(store.error());
  auto ids = (*store)->with_entries([](FileEntries& e) {
    std::vector<std::string> out;
    for (const auto& [id, record] : e.records) out.push_back(id);
    return out;
  });
  // The live entry is the one whose key was added by hand, so this also shows that the extra key
  // did no harm.
  EXPECT_EQ(ids, std::vector<std::string>{id_a});
  EXPECT_TRUE(fs::exists(data / "user-files" / id_a));
  for (const auto& gone : {id_b, id_c, id_d}) EXPECT_FALSE(fs::exists(data / "user-files" / gone)) << gone;
}

// A store on an empty folder with a clock the test can move. `time_` is shared with the clock
// closure, so `*time_ = ...` takes effect in `store_` without loading it again.
class FileStoreUse : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = temp_folder("files-use");
    auto loaded = load_file_store(data_, fixed_clock(time_));
    ASSERT_TRUE(loaded);
    store_ = *loaded;
  }

  // An upload of `content` written as the upload handler writes it.
  Result<json::Object> upload(const std::string& owner, const std::string& content, std::uint64_t lifetime = 3600) {
    // The reservation owns the pending folder. When one of the returns below leaves early, its
    // destruction removes the folder and the pending entry; after a successful commit the folder
    // stays.
    auto reservation = reserve_upload(store_, owner);
    if (!reservation) return std::unexpected(reservation.error());
    // The bytes are counted before they are written, so an upload over a limit puts nothing on
    // disk.
    if (auto added = add_upload_bytes(*reservation, content.size()); !added) return std::unexpected(added.error());
    write_file(reservation->folder() / "content", content);
    return commit_upload(*reservation, "notes.md", lifetime);
  }

  // Committed and pending entries together, so 0 means that no upload left a trace in memory.
  std::size_t entry_count() {
    return store_->with_entries([](FileEntries& e) { return e.records.size() + e.pending.size(); });
  }

  fs::path data_;
  std::shared_ptr<std::uint64_t> time_ = std::make_shared<std::uint64_t>(now);
  std::shared_ptr<FileStore> store_;
};

TEST_F(FileStoreUse, CommitWritesTheRecordAndReadsBack) {
  const std::string content = "\xEF\xBB\xBFhi";
  auto file = upload("key:k1", content);
  ASSERT_TRUE(file) << code_of(file.error());
  const std::string id(file->at("id").as_string());
  // 5 bytes are the three of the byte order mark and "hi": the mark is kept and counted. The
  // expiry is 1700000000 + 3600. The client's object leaves out the owner and the digest, which
  // the record on disk below holds.
  EXPECT_EQ(json::write_compact(*file), R"({"id":")" + id + R"(","object":"file","filename":"notes.md","bytes":5,)" +
                                            R"("created_at":1700000000,"expires_at":1700003600,"purpose":"user_data",)" +
                                            R"("status":"processed"})");
  EXPECT_EQ(read_file(data_ / "user-files" / id / "record.json"),
            R"({"id":")" + id + R"(","owner":"key:k1","filename":"notes.md","bytes":5,"sha256":")" + sha256_hex(content) +
                R"(","created_at":1700000000,"expires_at":1700003600,"deleted":false})");
  // The time is an argument here, so expiry is tested without moving the clock: 3599 seconds on
  // the file is readable, at 3600 it is gone. Another owner, an expired file and an unknown id get
  // the same answer, so a caller cannot learn that someone else's file exists.
  auto stored = read_stored_file(*store_, "key:k1", id, now + 3599);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, content);
  EXPECT_EQ(outcome(read_stored_file(*store_, "key:k2", id, now)), "FILE_NOT_FOUND 404");
  EXPECT_EQ(outcome(read_stored_file(*store_, "key:k1", id, now + 3600)), "FILE_NOT_FOUND 404");
  EXPECT_EQ(outcome(read_stored_file(*store_, "key:k1", "file-none", now)), "FILE_NOT_FOUND 404");

  // Altered on disk: refused, and kept.
  write_file(data_ / "user-files" / id / "content", "\xEF\xBB\xBFho");
  // "ho" is as long as "hi", so the size still fits and the digest is what gives the change away.
  EXPECT_EQ(outcome(read_stored_file(*store_, "key:k1", id, now)), "FILE_STORAGE_CORRUPT 503");
  EXPECT_EQ(entry_count(), 1u);

  // What was committed survives a restart.
  auto again = load_file_store(data_, fixed_clock(time_));
  // The load succeeds although the content was altered: its size still matches the record, and the
  // digest is compared when a file is read, not at the start.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->with_entries([&](FileEntries& e) { return e.records.at(id); }).sha256, sha256_hex(content));
}

TEST_F(FileStoreUse, CommitRefusesWhatIsNotText) {
  // The length is passed explicitly, since a string built from the bare literal would end at the
  // zero byte and be the valid text "a".
  EXPECT_EQ(outcome(upload("key:k1", std::string("a\0b", 3))), "INVALID_FILE_ENCODING 400");
  // The first byte of a two-byte UTF-8 sequence with the second one missing.
  EXPECT_EQ(outcome(upload("key:k1", "\xC3")), "INVALID_FILE_ENCODING 400");
  // The dropped reservations took their folders with them.
  EXPECT_EQ(entry_count(), 0u);
  EXPECT_TRUE(fs::is_empty(data_ / "user-files"));
}

TEST_F(FileStoreUse, SizeLimitCountsEveryChunk) {
  auto reservation = reserve_upload(store_, "key:k1");
  ASSERT_TRUE(reservation);
  // 4,194,000 + 304 is exactly the 4,194,304 allowed. The next byte is refused and not added to
  // the count, which is why an empty chunk after it still passes and the total stays at the limit.
  EXPECT_TRUE(add_upload_bytes(*reservation, 4'194'000));
  EXPECT_TRUE(add_upload_bytes(*reservation, 304));
  EXPECT_EQ(outcome(add_upload_bytes(*reservation, 1)), "FILE_SIZE_LIMIT 413");
  EXPECT_TRUE(add_upload_bytes(*reservation, 0));
  EXPECT_EQ(store_->with_entries([&](FileEntries& e) { return e.pending.at(reservation->id()).bytes; }), 4'194'304u);
}

// 99 committed files and one pending upload make 100, the most one owner may have, so the next
// reservation is refused while another owner's goes through.
TEST_F(FileStoreUse, OwnerFileQuotaCountsPendingUploads) {
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(upload("key:k1", "x")) << i;
  std::optional<UploadReservation> pending;
  // Held in an optional so that the test can end the reservation at a chosen moment with
  // `reset()`.
  pending.emplace(*reserve_upload(store_, "key:k1"));
  EXPECT_EQ(outcome(reserve_upload(store_, "key:k1")), "FILE_QUOTA_EXCEEDED 429");
  EXPECT_TRUE(reserve_upload(store_, "key:k2"));
  const fs::path folder = pending->folder();
  pending.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(reserve_upload(store_, "key:k1"));
}

TEST_F(FileStoreUse, ExpiredRecordsCountUntilSwept) {
  std::vector<std::string> ids;
  // 100 files fill the owner's quota; with the default lifetime they all expire at `now + 3600`.
  for (int i = 0; i < 100; ++i) ids.emplace_back(upload("key:k1", "x")->at("id").as_string());
  *time_ = now + 3600;
  // Counted by a chunk's check, which does not sweep...
  auto other = reserve_upload(store_, "key:k2");  // ...while a reservation sweeps first.
  ASSERT_TRUE(other);
  // The one entry left is the pending upload of "key:k2": its reservation swept away the expired
  // files of another owner.
  EXPECT_EQ(entry_count(), 1u);
  for (const auto& id : ids) EXPECT_FALSE(fs::exists(data_ / "user-files" / id));
}

// The upload slots, shared by the fair-share rule: an owner alone takes all
// but a slot for each of the next seven, each newcomer one of those, so that
// eight owners upload at once; a ninth is told when the oldest upload ends
// at the latest. A slot given back, by a drop or a move over it, is free
// again, for an owner holding least.
TEST_F(FileStoreUse, UploadSlotsLeaveEachNewOwnerItsPart) {
  std::vector<UploadPermit> held;
  auto take = [&](const std::string& owner) {
    // A granted permit is kept in `held`, since destroying it gives the slot back at once. Each
    // refusal is checked for its text here, so the loops below check it as well.
    auto permit = store_->try_take_upload_permit(owner);
    if (permit) held.push_back(std::move(*permit));
    if (!permit) {
      EXPECT_EQ(api_error_text(permit.error()), "FILE_UPLOAD_BUSY (429) retry after 120 s") << owner;
    }
    // Moving the permit out leaves the result still holding a value, so this tells whether the
    // slot was granted.
    return permit.has_value();
  };
  // Takes slots for `owner` until refused: how many it got.
  auto take_all = [&](const std::string& owner) {
    unsigned taken = 0;
    while (take(owner)) ++taken;
    return taken;
  };
  EXPECT_EQ(take_all("key:a"), 9u) << "alone, all but the next seven owners' slots";
  for (const std::string owner : {"key:b", "key:c", "key:d", "key:e", "key:f", "key:g", "key:h"})
    EXPECT_EQ(take_all(owner), 1u) << owner << ": a newcomer takes a slot kept for it";
  EXPECT_FALSE(take("key:z")) << "every slot is taken";
  // The last permit, of "key:h", moves over the first one of "key:a", whose slot is thereby
  // released. The emptied last element is then dropped without giving back anything, so exactly
  // one of the 16 slots is free.
  held.front() = std::move(held.back());  // one of a's goes
  held.pop_back();
  EXPECT_FALSE(take("key:a")) << "over its level: the slot is another owner's";
  EXPECT_FALSE(take("key:b")) << "one beside eight and six others is its level";
  EXPECT_TRUE(take("key:z"));
  held.clear();
  EXPECT_EQ(take_all("key:a"), 9u) << "all given back";
  held.clear();

  // Four owners, each taking one slot in turn for as long as it gets one,
  // stop short of the room: the next four are served beside them.
  std::map<std::string, unsigned> owned;
  // Goes round the four owners until a whole round grants nothing.
  for (bool more = true; more;) {
    more = false;
    for (const std::string owner : {"key:1", "key:2", "key:3", "key:4"})
      if (take(owner)) more = true, ++owned[owner];
  }
  // 16 / 5 is 3 in whole numbers: the four stop at 3 slots each, 12 together, which leaves 4 for
  // the four owners that follow.
  for (const auto& [owner, count] : owned) EXPECT_EQ(count, share_rooms::upload_slots / 5) << owner;
  for (const std::string owner : {"key:5", "key:6", "key:7", "key:8"}) EXPECT_TRUE(take(owner)) << owner;
  held.clear();

  // Sixty-four owners, one upload each: every slot serves one of them, and
  // once one ends a newcomer has its slot.
  unsigned granted = 0;
  for (int owner = 0; owner < 64; ++owner) granted += take("key:many" + std::to_string(owner)) ? 1 : 0;
  EXPECT_EQ(granted, share_rooms::upload_slots);
  EXPECT_FALSE(take("key:late"));
  // Releases the slot granted last; all 16 were held by different owners with one upload each.
  held.pop_back();
  EXPECT_TRUE(take("key:late"));
}

// Works on entries of its own, so the byte limits are reached without writing files. Both limits
// may be met exactly.
TEST_F(FileStoreUse, ByteQuotasOfOwnerAndAll) {
  FileEntries entries;
  // 10 bytes below the owner's limit: 10 more fit, 11 do not, and the pending upload counts just
  // as a committed file would.
  entries.pending["a"] = PendingUpload{"key:k1", owner_bytes_quota - 10, false};
  EXPECT_TRUE(check_file_quota(entries, "key:k1", 10, 0));
  EXPECT_EQ(outcome(check_file_quota(entries, "key:k1", 11, 0)), "FILE_QUOTA_EXCEEDED 429");
  EXPECT_TRUE(check_file_quota(entries, "key:k2", 11, 0));
  // Together with the pending upload this brings the total to 10 below the limit for all owners,
  // so "key:k2", far from its own limit, may add 10 and not 11. The record is marked deleted and
  // still counts.
  entries.records["b"] = Record{"b", "key:k3", "a.txt", total_bytes_quota - owner_bytes_quota, "", 0, 0, true};
  EXPECT_TRUE(check_file_quota(entries, "key:k2", 10, 0));
  EXPECT_EQ(outcome(check_file_quota(entries, "key:k2", 11, 0)), "FILE_QUOTA_EXCEEDED 429");
  // Added to the bytes already counted, this value would wrap round to a small sum; it has to be
  // refused rather than fit.
  EXPECT_EQ(outcome(check_file_quota(entries, "key:k2", std::numeric_limits<std::uint64_t>::max(), 0)),
            "FILE_QUOTA_EXCEEDED 429");
}

TEST_F(FileStoreUse, SweepStopsAtALinkedFolder) {
  auto file = upload("key:k1", "x");
  ASSERT_TRUE(file);
  const std::string id(file->at("id").as_string());
  const fs::path folder = data_ / "user-files" / id;
  // The real folder moves away and a link of the same name takes its place, so a sweep that
  // followed the link would delete files outside the store.
  fs::rename(folder, data_ / "moved");
  fs::create_directory_symlink(data_ / "moved", folder);
  *time_ = now + 3600;
  EXPECT_EQ(outcome(sweep_file_store(*store_, *time_)), "INVALID_COMPONENT_LOCATION 400");
  EXPECT_TRUE(fs::exists(data_ / "moved" / "content"));
  // The entry stays listed because its folder was not removed.
  EXPECT_EQ(entry_count(), 1u);
}

}  // namespace
}  // namespace tavrin::server
