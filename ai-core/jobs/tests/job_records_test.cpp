/*
 * Pins how job records, submissions and the jobs list are read from JSON and written back, for the
 * main cases down to the exact bytes. Two base texts, one with every member and one as a new job
 * has it, are varied mostly one member at a time, then read, written and compared. The jobs list
 * tests read the same texts as KeptJobRecord, write them with jobs_file_text and give the result,
 * intact or damaged, to parse_job_list, read_job_list and jobs_file_holds, which differ in how
 * much they put up with. The base texts are constants, so the tests need no order among
 * themselves.
 */
#include <gtest/gtest.h>

#include "ai-core/jobs/job_records.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-core/tests/record_cases.hpp"

using namespace tavrin;
using record_cases::add_raw;
using record_cases::positional;
using record_cases::set_member;

namespace {

// Must stand above full_job_text, which is built from it: strings at namespace scope in one file
// are initialised in the order they are defined. Its members are in the order the writer uses,
// since the text is also expected back byte for byte.
const std::string provenance_text = R"({"application":"Notes","application_verification":"verified","category":"summary"})";

// Spliced unchanged into full_job_text, so the order of its members counts there too. The array
// form of this record has exactly these eight values, in this order.
const std::string execution_text =
    R"({"model_fingerprint":"mfp-1","model":"qwen3-8b-q4","engine":"llama-vulkan","profile_revision":3,)"
    R"("context":8192,"backend":"vulkan","device":"Vulkan0","observed_at":1700000100})";

// Every member given, in declared order.
const std::string full_job_text =
    R"({"submission_fingerprint":"sfp","qualification":{"evidence":null,"assertion_ids":["a1"],"evidence_ids":null},)"
    R"("client_metadata":)" + provenance_text + R"(,"admission_context":8192,"admission_model_fingerprint":"mfp-1",)"
    R"("execution":)" + execution_text + R"(,"id":"0b5e2f0e-job","owner":"key:k1","fingerprint":"jfp",)"
    R"("idempotency":"idem","receipt_hash":"rh","created_at":1700000000,"started_at":1700000050,)"
    R"("completed_at":1700000200,"status":"completed","error":null,"result_unavailable":"RESULT_LOST_AFTER_RESTART",)"
    R"("model":"qwen3-8b-q4","engine":"llama-vulkan","profile_revision":3,"priority":"interactive","kind":"inference"})";

// A new job's record: nothing of the first six members.
const std::string new_job_text =
    R"({"id":"j2","owner":"key:k1","fingerprint":"jfp","idempotency":null,"receipt_hash":"rh",)"
    R"("created_at":1700000000,"started_at":null,"completed_at":null,"status":"queued","error":null,)"
    R"("result_unavailable":null,"model":"m","engine":"e","profile_revision":1,"priority":"background","kind":"test"})";

// Their keys are left out of the written record when they hold nothing, and null reads the same as
// no key. They are written ahead of id.
const std::vector<std::string> leading_optional{"submission_fingerprint", "qualification", "client_metadata",
                                                "admission_context", "admission_model_fingerprint", "execution"};
// Their keys are written even without a value, as null, but a text that lacks them still reads.
// With the six above and the eleven below they make the 22 members that the array form must have.
const std::vector<std::string> null_written{"idempotency", "started_at", "completed_at", "error",
                                            "result_unavailable"};
// Refused when missing and when null. A member added to the record belongs in one of these three
// lists, and it also changes the length of the array form tried below.
const std::vector<std::string> required_members{"id", "owner", "fingerprint", "receipt_hash", "created_at", "status",
                                                "model", "engine", "profile_revision", "priority", "kind"};

// Starts from an empty string, so the comparisons see just what write_job_metadata puts there.
std::string written(const Metadata& job) {
  std::string out;
  write_job_metadata(job, out);
  return out;
}

}  // namespace

// An unknown member is let through, even twice, while a known one given twice is refused. The
// words of status are checked, as a string or as an object with that one key and null; priority
// and kind take other text too, even an empty one.
TEST(JobRecord, ReadingRules) {
  // Numbers are judged by how they are written as well as by size: 4096.0 is refused although its
  // value is whole. 4294967295 is the largest 32-bit value and 18446744073709551615 the largest
  // 64-bit one, and one more than either is refused. The array form takes 22 elements, so 21 and
  // 23 are refused, even when the extra one is null.
  std::vector<record_cases::ReadCase> cases{
      {"full", full_job_text, true},
      {"new_job", new_job_text, true},
      {"unknown_member_object", add_raw(new_job_text, R"("queue_position":{"a":[1,2]})"), true},
      {"unknown_member_twice", add_raw(new_job_text, R"("x":1,"x":[])"), true},
      {"id_twice", add_raw(new_job_text, R"("id":"j2")"), false},
      {"priority_any_text", set_member(new_job_text, "priority", R"("urgent")"), true},
      {"kind_any_text", set_member(new_job_text, "kind", R"("")"), true},
      {"status_capitalised", set_member(new_job_text, "status", R"("Failed")"), false},
      {"status_one_key_object", set_member(new_job_text, "status", R"({"failed":null})"), true},
      {"status_object_two_keys", set_member(new_job_text, "status", R"({"failed":null,"queued":null})"), false},
      {"status_object_value_not_null", set_member(new_job_text, "status", R"({"failed":1})"), false},
      {"status_number", set_member(new_job_text, "status", "4"), false},
      {"status_null", set_member(new_job_text, "status", "null"), false},
      {"admission_context_largest", set_member(new_job_text, "admission_context", "4294967295"), true},
      {"admission_context_above_32_bits", set_member(new_job_text, "admission_context", "4294967296"), false},
      {"created_at_negative", set_member(new_job_text, "created_at", "-1"), false},
      {"created_at_fraction", set_member(new_job_text, "created_at", "1.5"), false},
      {"created_at_whole_double", set_member(new_job_text, "created_at", "4096.0"), false},
      {"created_at_text", set_member(new_job_text, "created_at", R"("1700000000")"), false},
      {"created_at_largest", set_member(new_job_text, "created_at", "18446744073709551615"), true},
      {"profile_revision_above_64_bits", set_member(new_job_text, "profile_revision", "18446744073709551616"), false},
      {"started_at_negative", set_member(new_job_text, "started_at", "-5"), false},
      {"positional_22", positional(full_job_text, 22), true},
      {"positional_21", positional(full_job_text, 21), false},
      {"positional_23", record_cases::add_elements(positional(full_job_text, 22), "null"), false},
      {"client_metadata_null", set_member(full_job_text, "client_metadata", "null"), true},
      {"provenance_unknown_member", set_member(full_job_text, "client_metadata", add_raw(provenance_text, R"("tags":[1])")),
       true},
      {"provenance_without_category",
       set_member(full_job_text, "client_metadata", set_member(provenance_text, "category", "")), false},
      {"provenance_category_capitalised",
       set_member(full_job_text, "client_metadata", set_member(provenance_text, "category", R"("Summary")")), false},
      {"provenance_verification_object",
       set_member(full_job_text, "client_metadata",
                  set_member(provenance_text, "application_verification", R"({"declared":null})")),
       true},
      {"provenance_positional", set_member(full_job_text, "client_metadata", positional(provenance_text, 3)), true},
      {"provenance_positional_2", set_member(full_job_text, "client_metadata", positional(provenance_text, 2)), false},
      {"execution_positional", set_member(full_job_text, "execution", positional(execution_text, 8)), true},
      {"execution_positional_7", set_member(full_job_text, "execution", positional(execution_text, 7)), false},
      {"execution_any_backend", set_member(full_job_text, "execution", set_member(execution_text, "backend", R"("metal")")),
       true},
      {"execution_unknown_member", set_member(full_job_text, "execution", add_raw(execution_text, R"("slot":0)")), true},
      {"execution_context_above_32_bits",
       set_member(full_job_text, "execution", set_member(execution_text, "context", "4294967296")), false},
      {"execution_model_missing", set_member(full_job_text, "execution", set_member(execution_text, "model", "")), false},
      {"not_a_record", "null", false},
  };
  // Starts from the full text, where each of the six has a value, so null really replaces
  // something.
  for (const auto& key : leading_optional)
    cases.push_back({"null_" + key, set_member(full_job_text, key, "null"), true});
  // An empty replacement takes the member out of the text. Null needs no case of its own for these
  // five, because new_job_text has null in each of them and reads.
  for (const auto& key : null_written) cases.push_back({"missing_" + key, set_member(full_job_text, key, ""), true});
  // new_job_text reads as it stands, so a refusal here comes from the one member that was changed.
  for (const auto& key : required_members) {
    cases.push_back({"missing_" + key, set_member(new_job_text, key, ""), false});
    cases.push_back({"null_" + key, set_member(new_job_text, key, "null"), false});
  }
  record_cases::expect_reads<Metadata>(cases);
}

// Both base texts are compact and in the writer's order, so reading and writing one must give the
// same bytes back. A null inside qualification stays as it was, unlike a null in one of the job's
// own first six members, which drops the key.
TEST(JobRecord, ExactBytesWritten) {
  auto full = json::read_json<Metadata>(full_job_text);
  ASSERT_TRUE(full) << full.error().diagnostic();
  EXPECT_EQ(written(*full), full_job_text);
  auto fresh = json::read_json<Metadata>(new_job_text);
  ASSERT_TRUE(fresh) << fresh.error().diagnostic();
  EXPECT_EQ(written(*fresh), new_job_text);
  EXPECT_EQ(fresh->status, JobStatus::queued);

  // The value and both texts carry the same members in the same order.
  for (const Metadata* job : {&*full, &*fresh}) {
    // Three ways of writing are held together here: write_job_metadata, job_metadata_value and
    // to_pretty. A member added to one but not to the others, or in another place, fails in this
    // loop.
    const auto value = job_metadata_value(*job);
    EXPECT_EQ(json::write_compact(value), written(*job));
    // Parsing takes the spacing away again and keeps the order of the members, so the compact form
    // can be compared directly.
    auto pretty = json::parse_value(json::to_pretty(*job));
    ASSERT_TRUE(pretty);
    EXPECT_EQ(json::write_compact(*pretty), written(*job));
  }
}

// Covers texts that read but are not written back as they came: a load followed by a save brings
// them to the one form the writer has.
TEST(JobRecord, SaveDropsAndFillsByTheWritingRule) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The reordered case gives only the eleven required members, from last to first. The five
  // null-written ones are filled in as null and the six optional ones stay out, which makes it
  // new_job_text exactly.
  std::vector<Case> cases{
      {"unknown_member_dropped", add_raw(new_job_text, R"("x":{"y":1})"), new_job_text},
      {"status_object_written_as_word", set_member(new_job_text, "status", R"({"failed":null})"),
       set_member(new_job_text, "status", R"("failed")")},
      {"order_of_reading_does_not_matter",
       R"({"kind":"test","priority":"background","profile_revision":1,"engine":"e","model":"m","status":"queued",)"
       R"("created_at":1700000000,"receipt_hash":"rh","fingerprint":"jfp","owner":"key:k1","id":"j2"})",
       new_job_text},
      {"array_form_written_as_object", positional(full_job_text, 22), full_job_text},
      {"provenance_member_dropped",
       set_member(full_job_text, "client_metadata", add_raw(provenance_text, R"("tags":[1])")), full_job_text},
  };
  // Null in one of the first six: no key written. A missing null-written
  // member: written as null.
  for (const auto& key : leading_optional)
    cases.push_back({"null_" + key, set_member(full_job_text, key, "null"), set_member(full_job_text, key, "")});
  // The expected text has null in the member's usual place, although the text that was read had no
  // such key.
  for (const auto& key : null_written)
    cases.push_back({"missing_" + key, set_member(full_job_text, key, ""), set_member(full_job_text, key, "null")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = json::read_json<Metadata>(c.text);
    // ASSERT_TRUE leaves the test, so the cases after a text that does not read are not run; it
    // has to, because the next line dereferences job.
    ASSERT_TRUE(job) << job.error().diagnostic();
    EXPECT_EQ(written(*job), c.expected);
  }
}

// The two rules for an absent value meet in one record: device is written as null, while
// model_fingerprint loses its key.
TEST(ExecutionRecord, WritingRule) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // One case takes the member out and the other sets it to null, yet each ends in the form its
  // member is written in, so the text that was read does not decide between null and no key.
  const std::vector<Case> cases{
      {"full", execution_text, execution_text},
      {"no_device", set_member(execution_text, "device", ""), set_member(execution_text, "device", "null")},
      {"no_model_fingerprint", set_member(execution_text, "model_fingerprint", "null"),
       set_member(execution_text, "model_fingerprint", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto execution = json::read_json<Execution>(c.text);
    ASSERT_TRUE(execution) << execution.error().diagnostic();
    EXPECT_EQ(json::to_compact(*execution), c.expected);
  }
}

// Only application may be missing, and it is then written as null. Both word members are required
// and matched exactly, so "Summary" is refused where "summary" reads.
TEST(ProvenanceRecord, ReadingAndWriting) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // empty: refused
  };
  // The array form takes application, application_verification and category, in that order; a
  // fourth element is refused even when it is null.
  const std::vector<Case> cases{
      {"application_absent", R"({"application_verification":"unknown","category":"unspecified"})",
       R"({"application":null,"application_verification":"unknown","category":"unspecified"})"},
      {"verification_one_key_object", R"({"application":"A","application_verification":{"declared":null},"category":"analysis"})",
       R"({"application":"A","application_verification":"declared","category":"analysis"})"},
      {"unknown_member_of_any_type", R"({"z":[{"a":1}],"application_verification":"verified","category":"conversation"})",
       R"({"application":null,"application_verification":"verified","category":"conversation"})"},
      {"positional", R"([null,"unknown","transcription"])",
       R"({"application":null,"application_verification":"unknown","category":"transcription"})"},
      {"category_missing", R"({"application_verification":"unknown"})", ""},
      {"verification_missing", R"({"category":"summary"})", ""},
      {"category_capitalised", R"({"application_verification":"unknown","category":"Summary"})", ""},
      {"category_outside_words", R"({"application_verification":"unknown","category":"chat"})", ""},
      {"application_number", R"({"application":1,"application_verification":"unknown","category":"summary"})", ""},
      {"category_twice", R"({"application_verification":"unknown","category":"summary","category":"summary"})", ""},
      {"positional_4", R"([null,"unknown","summary",null])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provenance = json::read_json<Provenance>(c.text);
    // An empty expected text stands for a refusal, which cannot be mistaken for a result since a
    // written record has at least its braces. The diagnostic is asked for only when there is an
    // error to ask.
    ASSERT_EQ(provenance.has_value(), !c.expected.empty()) << (provenance ? "" : provenance.error().diagnostic());
    // A text refused as expected passes the ASSERT above without a value, so the value may be used
    // only inside this branch.
    if (provenance) {
      EXPECT_EQ(json::write_compact(provenance_value(*provenance)), c.expected);
    }
  }
}

// Stricter than the job record on keys, as an unknown one is refused, but looser on content: a
// misspelt api and a client_metadata of 5 both read and are kept as given. Judging them is no part
// of this reading.
TEST(SubmissionRecord, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // compact form of what was read; empty: refused
  };
  // Only request is required in an object, and null counts as given. The array form is api,
  // client_metadata, request, priority, kind; its last two may be left off, so three to five
  // elements read, while two and six are refused. Depth counts the outer object: 126 nested arrays
  // inside it make 127 levels and read, 127 arrays make 128 and are refused.
  const std::vector<Case> cases{
      {"only_request", R"({"request":{"messages":[]}})",
       R"({"api":"chat_completions","client_metadata":null,"request":{"messages":[]},"priority":"interactive","kind":"inference"})"},
      {"unknown_key", R"({"request":{},"model":"m"})", ""},
      {"api_twice", R"({"api":"responses","api":"responses","request":{}})", ""},
      {"client_metadata_null", R"({"request":{},"client_metadata":null})",
       R"({"api":"chat_completions","client_metadata":null,"request":{},"priority":"interactive","kind":"inference"})"},
      {"client_metadata_kept_as_read", R"({"client_metadata":5,"request":{}})",
       R"({"api":"chat_completions","client_metadata":5,"request":{},"priority":"interactive","kind":"inference"})"},
      {"request_null", R"({"request":null})",
       R"({"api":"chat_completions","client_metadata":null,"request":null,"priority":"interactive","kind":"inference"})"},
      {"request_missing", R"({"api":"responses"})", ""},
      {"priority_number", R"({"request":{},"priority":1})", ""},
      {"api_misspelt_reads", R"({"api":"respones","request":{}})",
       R"({"api":"respones","client_metadata":null,"request":{},"priority":"interactive","kind":"inference"})"},
      {"request_member_order_kept", R"({"request":{"z":1,"a":{"y":2,"b":3}},"kind":"test"})",
       R"({"api":"chat_completions","client_metadata":null,"request":{"z":1,"a":{"y":2,"b":3}},"priority":"interactive","kind":"test"})"},
      {"array_of_three", R"(["responses",null,{}])",
       R"({"api":"responses","client_metadata":null,"request":{},"priority":"interactive","kind":"inference"})"},
      {"array_of_five", R"(["responses",{"category":"summary"},[],"background","count"])",
       R"({"api":"responses","client_metadata":{"category":"summary"},"request":[],"priority":"background","kind":"count"})"},
      {"array_of_two", R"(["responses",null])", ""},
      {"array_of_six", R"(["responses",null,{},"interactive","inference",null])", ""},
      {"whitespace_around", " \n{\"request\":0}\t\r\n",
       R"({"api":"chat_completions","client_metadata":null,"request":0,"priority":"interactive","kind":"inference"})"},
      {"other_character_after", R"({"request":0} x)", ""},
      {"nested_127_levels", R"({"request":)" + record_cases::nested_arrays(126) + "}",
       R"({"api":"chat_completions","client_metadata":null,"request":)" + record_cases::nested_arrays(126) +
           R"(,"priority":"interactive","kind":"inference"})"},
      {"nested_128_levels", R"({"request":)" + record_cases::nested_arrays(127) + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto submission = json::read_json<Submission>(c.text);
    ASSERT_EQ(submission.has_value(), !c.expected.empty()) << (submission ? "" : submission.error().diagnostic());
    if (submission) {
      EXPECT_EQ(json::to_compact(*submission), c.expected);
    }
  }
  // The same word that fills in kind for the texts above that leave it out.
  EXPECT_EQ(default_submission_kind(), "inference");
}

// An absent member gets no key here, whereas provenance_value writes an absent application as
// null.
TEST(RequestMetadataValue, MembersOnlyWhenPresent) {
  EXPECT_EQ(json::write_compact(request_metadata_value({std::nullopt, Category::summary})), R"({"category":"summary"})");
  EXPECT_EQ(json::write_compact(request_metadata_value({"Notes", std::nullopt})), R"({"application":"Notes"})");
  EXPECT_EQ(json::write_compact(request_metadata_value({"Notes", Category::classification})),
            R"({"application":"Notes","category":"classification"})");
}

// The position in this list is the number of the enum value, so a status put in anywhere but the
// end shifts the ones after it and fails here.
TEST(JobStatusWords, InOrder) {
  const std::vector<std::string> words{"queued", "loading", "running", "completed", "failed", "cancelled"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    const auto status = static_cast<JobStatus>(i);
    EXPECT_EQ(json::write_compact(job_status_value(status)), "\"" + words[i] + "\"");
    // The order of the values carries meaning: those below completed (0, 1 and 2: queued, loading,
    // running) are the ones that have not ended.
    EXPECT_EQ(status < JobStatus::completed, i < 3);
  }
}

// An empty table is written as "[]", not as an empty text, which RefusedWhole shows to be an
// error. Reading also allows spacing inside and around the brackets.
TEST(JobsFile, EmptyTable) {
  EXPECT_EQ(jobs_file_text(std::vector<KeptJobRecord>{}), "[]");
  auto empty = parse_job_list("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto spaced = parse_job_list(" \n[ ]\n");
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->empty());
}

// parse_job_list is all or nothing: one record without its priority refuses the list, although the
// record before it is good. Reading what can still be had is left to read_job_list.
TEST(JobsFile, RefusedWhole) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"top_level_object", R"({"jobs":[]})"},
      {"record_alone", new_job_text},
      {"one_bad_record", "[" + new_job_text + "," + set_member(new_job_text, "priority", "") + "]"},
      {"trailing", "[] []"},
      {"empty_file", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_job_list(text));
  }
}

// Fixes the layout of the file: two spaces of indent a level, the records in the order of the
// table, and crc32c as the last member of each.
TEST(JobsFile, ReadsBackWhatIsWritten) {
  auto full = json::read_json<KeptJobRecord>(full_job_text);
  auto fresh = json::read_json<KeptJobRecord>(new_job_text);
  ASSERT_TRUE(full && fresh);
  const std::vector<KeptJobRecord> table{*fresh, *full};
  const std::string text = jobs_file_text(table);
  // The seals are part of the expected text, so a change to how they are computed fails here even
  // if writer and reader still agree with each other. Neither record is marked unread, and no key
  // is written for that.
  const std::string expected = R"([
  {
    "id": "j2",
    "owner": "key:k1",
    "fingerprint": "jfp",
    "idempotency": null,
    "receipt_hash": "rh",
    "created_at": 1700000000,
    "started_at": null,
    "completed_at": null,
    "status": "queued",
    "error": null,
    "result_unavailable": null,
    "model": "m",
    "engine": "e",
    "profile_revision": 1,
    "priority": "background",
    "kind": "test",
    "crc32c": "3abae414"
  },
  {
    "submission_fingerprint": "sfp",
    "qualification": {
      "evidence": null,
      "assertion_ids": [
        "a1"
      ],
      "evidence_ids": null
    },
    "client_metadata": {
      "application": "Notes",
      "application_verification": "verified",
      "category": "summary"
    },
    "admission_context": 8192,
    "admission_model_fingerprint": "mfp-1",
    "execution": {
      "model_fingerprint": "mfp-1",
      "model": "qwen3-8b-q4",
      "engine": "llama-vulkan",
      "profile_revision": 3,
      "context": 8192,
      "backend": "vulkan",
      "device": "Vulkan0",
      "observed_at": 1700000100
    },
    "id": "0b5e2f0e-job",
    "owner": "key:k1",
    "fingerprint": "jfp",
    "idempotency": "idem",
    "receipt_hash": "rh",
    "created_at": 1700000000,
    "started_at": 1700000050,
    "completed_at": 1700000200,
    "status": "completed",
    "error": null,
    "result_unavailable": "RESULT_LOST_AFTER_RESTART",
    "model": "qwen3-8b-q4",
    "engine": "llama-vulkan",
    "profile_revision": 3,
    "priority": "interactive",
    "kind": "inference",
    "crc32c": "f7f8ccda"
  }
])";
  EXPECT_EQ(text, expected);
  auto back = parse_job_list(text);
  ASSERT_TRUE(back) << back.error().diagnostic();
  ASSERT_EQ(back->size(), 2u);
  // The table was read from texts without a seal and these records from sealed ones, so equality
  // shows that the seal leaves no trace in the record.
  EXPECT_EQ((*back)[0], table[0]);
  EXPECT_EQ((*back)[1], table[1]);
  EXPECT_EQ(jobs_file_text(*back), text);
}

// An end its owner has not had is kept after the record's own members; an
// older server's file, without them, reads as had, and an older server
// reads the member as one it does not know.
TEST(JobsFile, AnUnreadEndIsKeptBesideTheRecord) {
  auto record = json::read_json<KeptJobRecord>(full_job_text);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->unread) << "as an older server wrote it";
  record->unread = true;
  const std::string text = jobs_file_text({*record});
  // The search text spans three lines, so it checks the place as well as the value: right after
  // kind, the record's last own member, and before the seal.
  EXPECT_NE(text.find("\"kind\": \"inference\",\n    \"unread\": true,\n    \"crc32c\": \""), std::string::npos) << text;
  auto back = parse_job_list(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front(), *record);
  // Metadata knows neither unread nor crc32c; both pass as unknown members, which is what lets the
  // same file be read without them.
  auto older = json::read_json<std::vector<Metadata>>(text);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->front(), static_cast<const Metadata&>(*record));
}

// jobs.json read as a start reads it: whole, or record by record where it
// is damaged, so that damage loses only the records it touched.
TEST(JobsFile, DamageLosesOnlyTheRecordsItTouches) {
  auto full = json::read_json<KeptJobRecord>(full_job_text);
  ASSERT_TRUE(full);
  std::vector<KeptJobRecord> jobs;
  // Twelve copies that differ only in id, so that a record that was read can be told by its number
  // and checked against one owner.
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(*full);
    jobs.back().id = "job-" + std::to_string(i);
  }
  const std::string text = jobs_file_text(jobs);
  const auto record_at = [&](int i) { return text.find("\"id\": \"job-" + std::to_string(i) + "\""); };
  std::string flipped = text;
  // Offset 8 from the opening quote of "id" is the o of job-3, and flipping its lowest bit makes
  // it n. The text is still valid JSON and a valid record with id jnb-3, so only the seal can tell
  // that it changed.
  flipped[record_at(3) + 8] ^= 0x01;
  std::string zeroed = text;
  // A record here takes a little over 1,100 bytes, so 4096 zeros from the id of job-5 run over
  // jobs 6 to 8 and into job-9.
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(record_at(5)), 4096, '\0');
  std::string punctuation = text;
  // Hits the comma between the first two records. Nested objects also close with a brace and a
  // comma, but what follows them is indented deeper, so they do not match.
  punctuation[text.find("},\n  {") + 1] = ';';
  const auto older = [](std::string sealed) {
    // at is on the comma before the seal and at + 1 on the line break, so the search from at + 2
    // finds the end of the crc32c line. Erasing from the comma on leaves none before the closing
    // brace, and the record stays valid JSON.
    for (std::size_t at = sealed.find(",\n    \"crc32c\""); at != std::string::npos;
         at = sealed.find(",\n    \"crc32c\"", at))
      sealed.erase(at, sealed.find('\n', at + 2) - at);
    return sealed;
  };
  std::string mixed = older(text);
  // The pattern matches only a brace indented by two spaces, the end of a whole record; adding 5
  // takes in its comma but not the line break after it. The first record is thus swapped for its
  // sealed form and the other eleven stay without seals.
  mixed.replace(0, mixed.find("\n  },\n") + 5, text.substr(0, text.find("\n  },\n") + 5));
  struct Case {
    std::string name;
    std::string text;
    bool whole;
    std::size_t read;
    std::uint64_t unread;
  };
  // A missing seal is accepted only when no record in the file has one: without seals all 12 read,
  // but beside a single sealed record the other 11 count as unread. An emptied file gives 0 read
  // and 0 unread, so only whole being false tells it from an empty table. The cut falls inside
  // job-7, leaving jobs 0 to 6 read and one unread.
  const std::vector<Case> cases{
      {"as written", text, true, 12, 0},
      {"an older server's file, without seals", older(text), true, 12, 0},
      {"an empty table", "[]", true, 0, 0},
      {"one byte of a record changed", flipped, false, 11, 1},
      {"cut in the middle of a record", text.substr(0, record_at(7) + 40), false, 7, 1},
      {"emptied", "", false, 0, 0},
      {"its punctuation changed", punctuation, false, 12, 0},
      {"one sealed record among an older server's", mixed, false, 1, 11},
  };
  for (const Case& c : cases) {
    std::vector<KeptJobRecord> records;
    const JobListReading reading = read_job_list(c.text, records);
    EXPECT_EQ(reading.whole, c.whole) << c.name;
    EXPECT_EQ(records.size(), c.read) << c.name;
    EXPECT_EQ(reading.unread, c.unread) << c.name;
    // What is handed back must also be intact, not just right in number.
    for (const KeptJobRecord& record : records) EXPECT_EQ(record.owner, full->owner) << c.name;
  }
  // 4 KiB zeroed: the records wholly under the zeros are not seen at all
  // (the mark tells how many the file held), the one they begin in does not
  // read, and the records around them do.
  std::vector<KeptJobRecord> records;
  // unread counts the records that were found but did not read, so after this damage
  // records.size() + unread is less than the 12 that were written.
  const JobListReading reading = read_job_list(zeroed, records);
  EXPECT_FALSE(reading.whole);
  EXPECT_EQ(reading.unread, 1u);
  // Stops the test before records[5] is used on a shorter list: jobs 0 to 4 come before the zeros,
  // and at least one must be found after them.
  ASSERT_GE(records.size(), 6u);
  EXPECT_EQ(records[4].id, "job-4");
  // substr(4) skips "job-" and leaves the number. The sixth record found comes from beyond job-6,
  // so the reader went on past the gap and did not stop at it.
  EXPECT_GT(std::stoi(records[5].id.substr(4)), 6);
  EXPECT_EQ(records.back().id, "job-11");
}

// The start's check of jobs.json: only the writers' exact text holds.
TEST(JobsFile, HoldsOnlyTheWritersText) {
  auto full = json::read_json<KeptJobRecord>(full_job_text);
  auto fresh = json::read_json<KeptJobRecord>(new_job_text);
  ASSERT_TRUE(full && fresh);
  const std::vector<KeptJobRecord> jobs{*fresh, *full};
  const std::string text = jobs_file_text(jobs);
  // j2 becomes j3, which leaves the text as long as before and well formed, so neither its length
  // nor a parse would show the difference.
  std::string changed = text;
  changed[changed.find("\"j2\"") + 2] = '3';
  // The same content in another form does not hold either: a line break added at the end or the
  // compact writing is enough to fail.
  const std::vector<std::pair<std::string, bool>> cases{
      {text, true},
      {changed, false},
      {text.substr(0, text.size() - 1), false},
      {text + "\n", false},
      {json::write_compact(*json::parse_value(text)), false},
      {"", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(jobs_file_holds(jobs, cases[i].first), cases[i].second) << i;
  EXPECT_TRUE(jobs_file_holds({}, "[]"));
  EXPECT_FALSE(jobs_file_holds({}, ""));
  // parse_job_list reads a spaced empty list as an empty table, but here the bytes must be the
  // writer's own.
  EXPECT_FALSE(jobs_file_holds({}, "[ ]"));
}

// The order of the keys is checked as well as their values, because comparing two JSON objects for
// equality need not show a change of order.
TEST(InferenceTargetValue, KeysInOrder) {
  Offer model;
  model.id = "m";
  model.kind = "model";
  Offer engine;
  engine.id = "e";
  engine.kind = "engine";
  const json::Value profile{{"revision", 1}, {"engine", "e"}};
  const auto with = inference_target_value(json::Value{{"state", "verified"}}, model, engine, profile);
  std::vector<std::string> keys;
  for (const auto& member : with.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"qualification", "model", "engine", "profile"}));
  EXPECT_EQ(with.as_object().at("model"), offer_to_json_value(model));
  EXPECT_EQ(with.as_object().at("engine"), offer_to_json_value(engine));
  EXPECT_EQ(with.as_object().at("profile"), profile);
  // Without a qualification the key is left out, not written as null, so three members remain.
  const auto without = inference_target_value(std::nullopt, model, engine, profile);
  EXPECT_FALSE(without.as_object().contains("qualification"));
  EXPECT_EQ(without.as_object().size(), 3u);
}
