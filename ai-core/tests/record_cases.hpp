#pragma once
// Helpers for the record tables: variants of a base document, built as text
// so that number forms (4096.0, 4e3) and repeated keys survive.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/record.hpp"

namespace record_cases {

// `base` (a compact object) with its top-level member `key` given the raw JSON
// text `raw` in place, or appended when absent; removed when `raw` is empty.
inline std::string set_member(std::string_view base, std::string_view key, std::string_view raw) {
  auto parsed = tavrin::json::parse_value(base);
  EXPECT_TRUE(parsed && parsed->is_object()) << base;
  std::string out = "{";
  bool found = false;
  auto add = [&](std::string_view name, std::string_view value) {
    if (out.size() > 1) out += ',';
    tavrin::json::append_string(out, name);
    out += ':';
    out += value;
  };
  for (const auto& member : parsed->get_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    if (name == key) {
      found = true;
      if (!raw.empty()) add(name, raw);
    } else {
      add(name, tavrin::json::write_compact(member.value()));
    }
  }
  if (!found && !raw.empty()) add(key, raw);
  return out + "}";
}

// `base` with `members` (raw text such as `"id":"x"`) added before its closing brace.
inline std::string add_raw(std::string_view base, std::string_view members) {
  std::string out(base.substr(0, base.rfind('}')));
  if (out.size() > 1) out += ',';
  return out + std::string(members) + "}";
}

// The values of a compact object's members, in order, as a positional array
// of the first `count` of them.
inline std::string positional(std::string_view object, std::size_t count) {
  auto parsed = tavrin::json::parse_value(object);
  EXPECT_TRUE(parsed && parsed->is_object()) << object;
  tavrin::json::Array array;
  for (const auto& member : parsed->get_object()) {
    if (array.size() == count) break;
    array.push_back(member.value());
  }
  return tavrin::json::write_compact(tavrin::json::Value(std::move(array)));
}

// A positional array with the raw elements `elements` added at its end.
inline std::string add_elements(std::string_view array, std::string_view elements) {
  std::string out(array.substr(0, array.rfind(']')));
  if (out.size() > 1) out += ',';
  return out + std::string(elements) + "]";
}

// `levels` arrays nested inside each other, innermost empty.
inline std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

struct ReadCase {
  std::string name;
  std::string text;
  bool reads;
};

// A text a record's reader refuses, with the fault it reports.
struct ReadFault {
  std::string name;
  std::string text;
  tavrin::json::FaultCategory category;
  std::string path;
  std::string message;  // a part of the reader's message
};

// Reads every case as T; a case that reads must write back as it was read
// again (read, write, read, write changes nothing).
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = tavrin::json::read_json<T>(c.text);
    EXPECT_EQ(record.has_value(), c.reads) << c.text << "\n" << (record ? "" : record.error().diagnostic());
    if (!record) continue;
    const std::string written = tavrin::json::to_compact(*record);
    auto again = tavrin::json::read_json<T>(written);
    ASSERT_TRUE(again) << written << "\n" << again.error().diagnostic();
    EXPECT_EQ(tavrin::json::to_compact(*again), written);
  }
}

}  // namespace record_cases
