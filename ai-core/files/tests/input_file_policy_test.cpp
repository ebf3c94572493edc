/*
 * Compares the whole input file policy, written as compact JSON, with one literal, so member
 * order, values and the absence of further keys are fixed together. A second comparison, after a
 * returned document was changed, shows whether callers share state.
 */
#include "ai-core/files/input_file_policy.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(InputFilePolicy, TheWholeDocumentInItsOrder) {
  // Adjacent raw strings join without a break, so line ends here are not part of the text. The
  // limits are spelled out as numbers, so a changed constant fails here. They bind together: eight
  // files of 4194304 bytes would make 33554432, twice input_file_bytes, so a request can run out
  // of bytes before it runs out of files.
  const std::string expected =
      R"({"text":{"state":"supported","formats":[)"
      R"({"category":"text","extensions":["txt","text"],"mime_type":"text/plain"},)"
      R"({"category":"markdown","extensions":["md","markdown"],"mime_type":"text/markdown"},)"
      R"({"category":"csv","extensions":["csv"],"mime_type":"text/csv"},)"
      R"({"category":"tsv","extensions":["tsv"],"mime_type":"text/tab-separated-values"},)"
      R"({"category":"json","extensions":["json"],"mime_type":"application/json"},)"
      R"({"category":"xml","extensions":["xml"],"mime_type":"application/xml"},)"
      R"({"category":"html","extensions":["html","htm"],"mime_type":"text/html"},)"
      R"({"category":"code","extensions":["c","h","cc","hh","cpp","hpp","cxx","cs","css","go","java","js","jsx",)"
      R"("mjs","ts","tsx","py","rs","rb","php","sql","sh","ps1","swift","kt","kts","lua","r","yaml","yml","toml"],)"
      R"("mime_type":"text/plain"}],)"
      R"("encoding":"utf-8","utf8_bom":true,"transport":["input_file.file_data","input_file.file_id"]},)"
      R"("images":{"formats":["png","jpeg"],"transport":"input_image.image_url","detail":"auto",)"
      R"("requires_model_vision":true,"requires_separate_image_count_qualification":true},)"
      R"("files_api":{"create":true,"retrieve":true,"delete":true,"list":false,"retrieve_content":false,)"
      R"("purpose":"user_data","requires_client_key":true,"default_expiration_seconds":86400,)"
      R"("minimum_expiration_seconds":3600,"maximum_expiration_seconds":2592000,"storage":"temporary_disk",)"
      R"("survives_restart":true,"cleanup_seconds":60,"upload_timeout_seconds":120},)"
      R"("limits":{"file_bytes":4194304,"input_files":8,"input_file_bytes":16777216,"owner_bytes":268435456,)"
      R"("owner_files":100,"total_bytes":1073741824,"total_files":1000,"concurrent_uploads":4},)"
      R"("file_url":false})";
  EXPECT_EQ(json::write_compact(input_file_policy()), expected);
  // A fresh document each time: changing one leaves the next untouched.
  json::Value first = input_file_policy();
  // Flips a member that is false in the expected text, so a document shared between calls would
  // show up in the comparison that follows.
  first.as_object()["file_url"] = true;
  EXPECT_EQ(json::write_compact(input_file_policy()), expected);
}

}  // namespace
}  // namespace tavrin
