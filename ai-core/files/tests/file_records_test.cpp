/*
 * Pins down which texts read_record accepts and the exact text record_file_text writes. Most cases
 * are variations of one valid record_text. The first test settles acceptance alone; the second
 * compares the written text and then reads it back.
 */
#include <gtest/gtest.h>

#include "ai-core/files/file_records.hpp"
#include "ai-core/tests/record_cases.hpp"

using namespace tavrin;
using record_cases::add_raw;
using record_cases::positional;
using record_cases::set_member;
using uploaded_file::read_record;
using uploaded_file::Record;
using uploaded_file::record_file_text;

namespace {

// Keys stand in the order Record declares them, without spaces, because the writing test compares
// its output with this text byte for byte.
const std::string record_text =
    R"({"id":"file-0d6f3c1e-8a4b-4c2d-9e1f-2a3b4c5d6e7f","owner":"key:k1","filename":"notes.md","bytes":12,)"
    R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","created_at":1700000000,)"
    R"("expires_at":1700086400,"deleted":false})";

}  // namespace

// As the one defaulted member, deleted may be missing, but not null or text. Unknown keys pass,
// while a known key given twice fails even with an equal value. The array form follows declaration
// order: 7 values leave out deleted, 6 also lack expires_at, and 9 are too many.
TEST(UploadedFileRecord, ReadingRules) {
  // Counts must be written as integers, so 1.0 and 1e2 fail though both are whole.
  // 18446744073709551615 is the largest 64-bit value; one more is refused. The record is itself
  // one level, so 126 arrays inside it make the accepted 127, and the limit holds under an unknown
  // key too.
  record_cases::expect_reads<Record>({
      {"full", record_text, true},
      {"deleted_missing", set_member(record_text, "deleted", ""), true},
      {"deleted_true", set_member(record_text, "deleted", "true"), true},
      {"deleted_null", set_member(record_text, "deleted", "null"), false},
      {"deleted_text", set_member(record_text, "deleted", R"("true")"), false},
      {"extra_text_key", add_raw(record_text, R"("purpose":"assistants")"), true},
      {"extra_object_key", add_raw(record_text, R"("meta":{"a":[1,{"b":null}]})"), true},
      {"keys_match_case", set_member(set_member(record_text, "owner", ""), "Owner", R"("key:k1")"), false},
      {"id_twice_same_value", add_raw(record_text, R"("id":"file-0d6f3c1e-8a4b-4c2d-9e1f-2a3b4c5d6e7f")"), false},
      {"required_missing", set_member(record_text, "expires_at", ""), false},
      {"id_null", set_member(record_text, "id", "null"), false},
      {"bytes_negative", set_member(record_text, "bytes", "-1"), false},
      {"bytes_whole_double", set_member(record_text, "bytes", "1.0"), false},
      {"bytes_exponent", set_member(record_text, "bytes", "1e2"), false},
      {"bytes_null", set_member(record_text, "bytes", "null"), false},
      {"bytes_text", set_member(record_text, "bytes", R"("12")"), false},
      {"bytes_largest", set_member(record_text, "bytes", "18446744073709551615"), true},
      {"created_at_above_64_bits", set_member(record_text, "created_at", "18446744073709551616"), false},
      {"positional_7", positional(record_text, 7), true},
      {"positional_8", positional(record_text, 8), true},
      {"positional_6", positional(record_text, 6), false},
      {"positional_9", record_cases::add_elements(positional(record_text, 8), "false"), false},
      {"whitespace_around", "\r\n " + record_text + " \t\n", true},
      {"second_value_after", record_text + " {}", false},
      {"byte_order_mark", "\xEF\xBB\xBF" + record_text, false},
      {"filename_not_utf8", set_member(record_text, "filename", "\"a\xFF.md\""), false},
      {"filename_escape_decoded", set_member(record_text, "filename", R"("r\u00e9sum\u00e9 \"1\".md")"), true},
      {"nested_127_levels", add_raw(record_text, R"("x":)" + record_cases::nested_arrays(126)), true},
      {"nested_128_levels", add_raw(record_text, R"("x":)" + record_cases::nested_arrays(127)), false},
      {"not_a_record", R"("file-1")", false},
  });
}

TEST(UploadedFileRecord, WrittenCompactWithEveryKey) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"full", record_text, record_text},
      {"deleted_gained_last", set_member(record_text, "deleted", ""), record_text},
      {"extra_keys_dropped", add_raw(record_text, R"("meta":{"a":1},"purpose":"x")"), record_text},
      {"positional_7_written_as_object", positional(record_text, 7), record_text},
      {"keys_in_any_order",
       R"({"deleted":true,"expires_at":1700086400,"created_at":1700000000,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
       R"("bytes":12,"filename":"notes.md","owner":"key:k1","id":"file-0d6f3c1e-8a4b-4c2d-9e1f-2a3b4c5d6e7f"})",
       set_member(record_text, "deleted", "true")},
      {"escapes", set_member(record_text, "filename", R"("a\"b\\c\u0007\u00e9.md")"),
       set_member(record_text, "filename", "\"a\\\"b\\\\c\\u0007\xC3\xA9.md\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = read_record(c.text);
    // A failure here leaves the whole test, since there is no record to go on with; the cases
    // after it do not run.
    ASSERT_TRUE(record) << record.error().diagnostic();
    EXPECT_EQ(record_file_text(*record), c.expected);
    auto back = read_record(record_file_text(*record));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *record);
  }
  // In the array form bytes is the fourth value and expires_at the seventh, so these checks catch
  // a shift in position.
  auto seven = read_record(positional(record_text, 7));
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->deleted);
  EXPECT_EQ(seven->bytes, 12u);
  EXPECT_EQ(seven->expires_at, 1700086400u);
}
