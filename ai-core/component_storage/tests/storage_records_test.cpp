/*
 * Pins down which JSON texts read as layout and journal records, and the exact text written from
 * them. The sample texts nest: a file sits in an entry, and the entry in a journal. The table
 * cases alter a sample and state only whether the result reads; the other tests compare values,
 * exact bytes and a second write after reading back. Reading is strict about unknown keys in a
 * layout, wherever it stands, and lenient about them in a journal, its entries and its files.
 */
#include <gtest/gtest.h>

#include "ai-core/component_storage/storage_records.hpp"
#include "ai-core/tests/record_cases.hpp"
#include "ai-core/tests/test_helpers.hpp"

using namespace tavrin;
using test_helpers::empty_sha256;
using record_cases::add_elements;
using record_cases::add_raw;
using record_cases::positional;
using record_cases::set_member;

namespace {


// Here models/ stands before engines/, the reverse of the map's order, so text written from this
// sample shows the sorting.
const std::string layout_text =
    R"({"revision":4,"root":"/srv/models","locations":{"models/qwen3-8b":"/mnt/fast","engines/llama-cpu":"/var/lib/Tavrin/AI-Server"},"transaction":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"})";
// Holds the two members without a default and nothing else, so a table case built on it hangs on
// the one member it alters.
const std::string least_layout_text = R"({"revision":1,"root":"/var/lib/Tavrin/AI-Server"})";

// These strings are initialized in the order they are defined, so file_text must stay ahead of
// entry_text, and entry_text ahead of journal_text.
const std::string file_text = R"({"path":"model.gguf","bytes":4096,"sha256":")" + empty_sha256 + R"("})";
// A cache is a two-element array, folder first and file second, because it is held as a std::pair
// and not as a described record.
const std::string entry_text = R"({"key":"models/qwen3-8b","source":"/srv/models/models/qwen3-8b","files":[)" +
                               file_text + R"(],"caches":[["/var/lib/Tavrin/AI-Server/downloads",)" +
                               set_member(file_text, "path", R"("qwen3-8b-)" + empty_sha256 + R"(.part")") + "]]}";

// The previous layout leaves out locations and transaction, and the next one leaves out locations,
// so writing this journal also shows the defaults filled in.
const std::string journal_text =
    R"({"id":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","previous":{"revision":3,"root":"/srv/models"},)"
    R"("next":{"revision":4,"root":"/mnt/fast","transaction":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"},"entries":[)" +
    entry_text + "]}";

// Puts the given entry alone in the sample journal. The list is replaced, not extended, so a
// refusal can be put down to that entry.
std::string with_entry(std::string_view entry) {
  std::string list = "[";
  list += entry;
  list += "]";
  return set_member(journal_text, "entries", list);
}

}  // namespace

// A default covers an absent member, not a null: locations may be left out, but null is refused,
// while transaction takes null because it is optional. The array form may stop after two elements,
// as the two defaulted members come last; one element lacks the root, and five are one too many.
// Revision takes the whole unsigned 64-bit range, 0 to 18446744073709551615, but no sign, fraction
// or quotes, so even 1.0 fails.
TEST(LayoutRecord, ReadingRules) {
  record_cases::expect_reads<Layout>({
      {"full", layout_text, true},
      {"revision_and_root_only", least_layout_text, true},
      {"revision_zero_reads", set_member(least_layout_text, "revision", "0"), true},
      {"extra_key", add_raw(least_layout_text, R"("version":1)"), false},
      {"revision_missing", set_member(least_layout_text, "revision", ""), false},
      {"root_missing", set_member(least_layout_text, "root", ""), false},
      {"root_null", set_member(least_layout_text, "root", "null"), false},
      {"revision_negative", set_member(least_layout_text, "revision", "-1"), false},
      {"revision_fraction", set_member(least_layout_text, "revision", "1.0"), false},
      {"revision_text", set_member(least_layout_text, "revision", R"("1")"), false},
      {"revision_null", set_member(least_layout_text, "revision", "null"), false},
      {"revision_largest", set_member(least_layout_text, "revision", "18446744073709551615"), true},
      {"locations_as_pairs", set_member(least_layout_text, "locations", R"([["models/a","/x"]])"), false},
      {"locations_null", set_member(least_layout_text, "locations", "null"), false},
      {"location_not_text", set_member(least_layout_text, "locations", R"({"models/a":1})"), false},
      {"transaction_null", set_member(least_layout_text, "transaction", "null"), true},
      {"transaction_number", set_member(least_layout_text, "transaction", "1"), false},
      {"positional_1", positional(layout_text, 1), false},
      {"positional_2", positional(layout_text, 2), true},
      {"positional_3", positional(layout_text, 3), true},
      {"positional_4", positional(layout_text, 4), true},
      {"positional_5", add_elements(positional(layout_text, 4), "null"), false},
      {"trailing_text", least_layout_text + "x", false},
  });
}

TEST(LayoutRecord, DefaultsAndRepeatedLocations) {
  auto least = read_layout(least_layout_text);
  ASSERT_TRUE(least);
  EXPECT_TRUE(least->locations.empty());
  EXPECT_FALSE(least->transaction);
  // An absent transaction and a null one end up as the same empty optional, so the two layouts
  // compare equal.
  auto null = read_layout(set_member(least_layout_text, "transaction", "null"));
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, *least);

  // A location key given twice is no error: the later value wins, so models/a ends at /two. A
  // record's own member given twice is refused, as the id_twice case of the journal shows.
  auto repeated = read_layout(set_member(least_layout_text, "locations", R"({"models/a":"/one","models/a":"/two"})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->locations, (std::map<std::string, std::string>{{"models/a", "/two"}}));
}

TEST(LayoutRecord, ExactBytesWritten) {
  auto least = read_layout(least_layout_text);
  ASSERT_TRUE(least);
  auto text = layout_file_text(*least);
  ASSERT_TRUE(text);
  // Both defaults are written out, as {} and null, although the text read had neither; Layout
  // names no member to omit when absent.
  EXPECT_EQ(*text, R"({
  "revision": 1,
  "root": "/var/lib/Tavrin/AI-Server",
  "locations": {},
  "transaction": null
})");

  // The map sorts by bytes, so engines/llama-cpu is written before models/qwen3-8b although it was
  // read after it.
  auto full = read_layout(layout_text);
  ASSERT_TRUE(full);
  text = layout_file_text(*full);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "revision": 4,
  "root": "/srv/models",
  "locations": {
    "engines/llama-cpu": "/var/lib/Tavrin/AI-Server",
    "models/qwen3-8b": "/mnt/fast"
  },
  "transaction": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"
})");
  // The value embedded in plan documents: the same keys in the same order.
  EXPECT_EQ(json::write_compact(layout_to_json_value(*full)),
            R"({"revision":4,"root":"/srv/models","locations":{"engines/llama-cpu":"/var/lib/Tavrin/AI-Server","models/qwen3-8b":"/mnt/fast"},"transaction":"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"})");
}

TEST(LayoutRecord, ComponentStorageFileReadsBackWhatIsWritten) {
  Layout layout;
  // The largest unsigned 64-bit value: a detour through double would round it up to 2^64, and the
  // revision read back would differ.
  layout.revision = 18446744073709551615u;
  // The root holds a space and two-byte UTF-8 letters (C3 A9); the locations below add quotes,
  // which JSON must escape, and a three-byte character in a key.
  layout.root = "/srv/tavrin root/\xC3\xA9t\xC3\xA9";
  layout.locations = {{"models/b", "/b"}, {"engines/a", "/a \"quoted\""}, {"models/\xE2\x82\xAC", "/euro"}};
  layout.transaction = "t";
  auto text = layout_file_text(layout);
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  auto back = read_layout(*text);
  ASSERT_TRUE(back) << back.error().diagnostic();
  EXPECT_EQ(back->revision, layout.revision);
  EXPECT_EQ(back->root, layout.root);
  EXPECT_EQ(back->locations, layout.locations);
  EXPECT_EQ(back->transaction, layout.transaction);
  // Writing the record just read gives the same text again, so loading and saving such a file
  // leaves its bytes unchanged.
  EXPECT_EQ(layout_file_text(*back), text);
}

TEST(LayoutRecord, PathThatIsNotUtf8CannotBeWritten) {
  // The byte FF occurs in no UTF-8 text. The check runs on the finished JSON text, so a bad path
  // in a nested member fails just as the root does.
  Layout layout{1, "/srv/\xFF", {}, std::nullopt};
  auto text = layout_file_text(layout);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), storage_unavailable_error());
  layout.root = "/srv";
  // C3 announces a second byte, but the path ends there and the closing quote follows in the
  // written text, which breaks the sequence.
  layout.locations["models/a"] = "/bad\xC3";
  EXPECT_FALSE(layout_file_text(layout));

  Journal journal;
  journal.previous = Layout{1, "/srv", {}, std::nullopt};
  journal.next = journal.previous;
  // E9 would open a three-byte character; here it is the last byte of a source inside the entries
  // list.
  journal.entries.push_back({"models/a", "/srv/\xE9", {}, {}});
  auto journal_text_result = journal_file_text(journal);
  ASSERT_FALSE(journal_text_result);
  EXPECT_EQ(journal_text_result.error().status, 500);
}

// Unknown keys pass in the journal, an entry and a file, which set skip_unknown_members, but fail
// inside previous and next, since Layout does not. Journal, entry and file have no defaulted
// members, so their array forms need the exact length: four for a journal or an entry, three for a
// file. Skipping covers unknown names only: an extra array element is refused, and so is a second
// id.
TEST(JournalRecords, ReadingRules) {
  record_cases::expect_reads<Journal>({
      {"full", journal_text, true},
      {"extra_key_in_journal", add_raw(journal_text, R"("note":{"a":1})"), true},
      {"extra_key_in_previous_layout", set_member(journal_text, "previous", add_raw(least_layout_text, R"("x":1)")),
       false},
      {"extra_key_in_next_layout", set_member(journal_text, "next", add_raw(least_layout_text, R"("x":1)")), false},
      {"extra_key_in_entry", with_entry(add_raw(entry_text, R"("bytes":1)")), true},
      {"extra_key_in_file", with_entry(set_member(entry_text, "files", "[" + add_raw(file_text, R"("mode":420)") + "]")),
       true},
      {"id_missing", set_member(journal_text, "id", ""), false},
      {"entries_missing", set_member(journal_text, "entries", ""), false},
      {"entry_caches_missing", with_entry(set_member(entry_text, "caches", "")), false},
      {"file_sha256_missing", with_entry(set_member(entry_text, "files", "[" + set_member(file_text, "sha256", "") + "]")),
       false},
      {"id_twice", add_raw(journal_text, R"("id":"x")"), false},
      {"positional_journal_4", positional(journal_text, 4), true},
      {"positional_journal_3", positional(journal_text, 3), false},
      {"positional_journal_5", add_elements(positional(journal_text, 4), "[]"), false},
      {"positional_entry_4", with_entry(positional(entry_text, 4)), true},
      {"positional_entry_3", with_entry(positional(entry_text, 3)), false},
      {"positional_file_3", with_entry(set_member(entry_text, "files", "[" + positional(file_text, 3) + "]")), true},
      {"positional_file_2", with_entry(set_member(entry_text, "files", "[" + positional(file_text, 2) + "]")), false},
      {"positional_file_4",
       with_entry(set_member(entry_text, "files", "[" + add_elements(positional(file_text, 3), "0") + "]")), false},
      {"cache_pair_with_positional_file",
       with_entry(set_member(entry_text, "caches", R"([["/d",["f.part",1,"x"]]])")), true},
      {"cache_pair_as_object", with_entry(set_member(entry_text, "caches", "[{\"folder\":\"/d\",\"file\":" + file_text + "}]")),
       false},
      {"cache_pair_of_three", with_entry(set_member(entry_text, "caches", "[[\"/d\"," + file_text + ",1]]")), false},
      {"cache_pair_of_one", with_entry(set_member(entry_text, "caches", R"([["/d"]])")), false},
      {"file_bytes_negative",
       with_entry(set_member(entry_text, "files", "[" + set_member(file_text, "bytes", "-1") + "]")), false},
      {"file_bytes_fraction",
       with_entry(set_member(entry_text, "files", "[" + set_member(file_text, "bytes", "4096.0") + "]")), false},
  });
}

TEST(JournalRecords, ComponentMigrationFileExactBytes) {
  auto journal = read_journal(journal_text);
  ASSERT_TRUE(journal) << journal.error().diagnostic();
  // An entry without files or caches shows that empty lists are written as [] on one line.
  journal->entries.push_back({"engines/llama-cpu", "/srv/models/engines/llama-cpu", {}, {}});
  auto text = journal_file_text(*journal);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "id": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f",
  "previous": {
    "revision": 3,
    "root": "/srv/models",
    "locations": {},
    "transaction": null
  },
  "next": {
    "revision": 4,
    "root": "/mnt/fast",
    "locations": {},
    "transaction": "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"
  },
  "entries": [
    {
      "key": "models/qwen3-8b",
      "source": "/srv/models/models/qwen3-8b",
      "files": [
        {
          "path": "model.gguf",
          "bytes": 4096,
          "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
        }
      ],
      "caches": [
        [
          "/var/lib/Tavrin/AI-Server/downloads",
          {
            "path": "qwen3-8b-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.part",
            "bytes": 4096,
            "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
          }
        ]
      ]
    },
    {
      "key": "engines/llama-cpu",
      "source": "/srv/models/engines/llama-cpu",
      "files": [],
      "caches": []
    }
  ]
})");
  // The journal first read had no locations, while the written text says {}; both must give equal
  // records.
  auto back = read_journal(*text);
  ASSERT_TRUE(back) << back.error().diagnostic();
  EXPECT_EQ(*back, *journal);
  EXPECT_EQ(journal_file_text(*back), text);
}

TEST(JournalRecords, ExtraKeysGoneAfterSave) {
  // The unknown key is dropped while reading and the record has no place for it, so the next save
  // loses it.
  auto journal = read_journal(with_entry(add_raw(entry_text, R"("note":[1])")));
  auto plain = read_journal(journal_text);
  ASSERT_TRUE(journal && plain);
  EXPECT_EQ(*journal, *plain);
  EXPECT_EQ(journal_file_text(*journal), journal_file_text(*plain));
}

TEST(JournalFilesFromArtifacts, KeyedByPathWithoutMode) {
  // The artifacts are out of path order, with the mode both set and absent; journal::File has no
  // member for that fourth value.
  const std::vector<Artifact> artifacts{
      {"runtime/llama-server", 9, "b", 493},
      {"LICENSE", 1, "a", std::nullopt},
      {"runtime/libggml.so", 5, "c", 420},
  };
  const auto files = journal_files_from_artifacts(artifacts);
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> order;
  for (const auto& [path, file] : files) {
    order.push_back(path);
    EXPECT_EQ(file.path, path);
  }
  // Byte order puts the capital L (4C) before r (72), and libggml before llama-server because i
  // precedes l.
  EXPECT_EQ(order, (std::vector<std::string>{"LICENSE", "runtime/libggml.so", "runtime/llama-server"}));
  EXPECT_EQ(files.at("runtime/llama-server"), (journal::File{"runtime/llama-server", 9, "b"}));
  EXPECT_TRUE(journal_files_from_artifacts({}).empty());
}
