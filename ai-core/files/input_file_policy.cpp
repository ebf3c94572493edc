/*
 * Builds the JSON document that tells clients which input files they may send, with one helper per
 * nested section. The values are literals except for the text formats, which come from the table
 * classify_filename searches, so a new row there shows up here by itself.
 */
#include "ai-core/files/input_file_policy.hpp"

#include "ai-core/files/file_types.hpp"

namespace tavrin {

namespace {

json::Object text_files() {
  json::Object text;
  text["state"] = "supported";
  text["formats"] = file_type_entries_value(input_file_types());
  text["encoding"] = "utf-8";
  text["utf8_bom"] = true;
  text["transport"] = json::Array{"input_file.file_data", "input_file.file_id"};
  return text;
}

json::Object images() {
  json::Object images;
  images["formats"] = json::Array{"png", "jpeg"};
  images["transport"] = "input_image.image_url";
  images["detail"] = "auto";
  images["requires_model_vision"] = true;
  images["requires_separate_image_count_qualification"] = true;
  return images;
}

json::Object files_api() {
  json::Object api;
  api["create"] = true;
  api["retrieve"] = true;
  api["delete"] = true;
  api["list"] = false;
  api["retrieve_content"] = false;
  api["purpose"] = "user_data";
  api["requires_client_key"] = true;
  // One day, which lies between the two bounds that follow, an hour and 30 days.
  api["default_expiration_seconds"] = 86400;
  api["minimum_expiration_seconds"] = 3600;
  api["maximum_expiration_seconds"] = 2592000;
  api["storage"] = "temporary_disk";
  api["survives_restart"] = true;
  api["cleanup_seconds"] = 60;
  api["upload_timeout_seconds"] = 120;
  return api;
}

// The first three figures repeat file_byte_limit, input_file_count_limit and
// input_file_bytes_limit as literals, so a change to one of those constants needs the same change
// here.
json::Object limits() {
  json::Object limits;
  limits["file_bytes"] = 4194304;
  limits["input_files"] = 8;
  limits["input_file_bytes"] = 16777216;
  limits["owner_bytes"] = 268435456;
  limits["owner_files"] = 100;
  limits["total_bytes"] = 1073741824;
  limits["total_files"] = 1000;
  limits["concurrent_uploads"] = 4;
  return limits;
}

}  // namespace

json::Value input_file_policy() {
  json::Object policy;
  policy["text"] = text_files();
  policy["images"] = images();
  policy["files_api"] = files_api();
  policy["limits"] = limits();
  policy["file_url"] = false;
  return policy;
}

}  // namespace tavrin
