/*
 * Drives the multipart reader the way a transport would: next() is asked for events, and need_more
 * is answered with another piece of the body or with the end of input. A helper gathers the events
 * into parts and a final state. Fixed bodies pin the accepted and refused syntax, then random
 * forms cut at random places show that the result does not depend on where the pieces end.
 */
#include "ai-core/files/multipart_reader.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tavrin::multipart {
namespace {

// Equality covers the three head fields and the content. Optional fields compare as such, so a
// missing filename differs from an empty one.
struct Part {
  PartHead head;
  std::string content;
  friend bool operator==(const Part& a, const Part& b) {
    return a.head.name == b.head.name && a.head.filename == b.head.filename &&
           a.head.content_type == b.head.content_type && a.content == b.content;
  }
};

// At most one flag is true, as the helper returns as soon as it sets either.
struct Outcome {
  std::vector<Part> parts;
  bool done = false;
  bool malformed = false;
};

// Feeds the body in the given pieces and collects what the reader gives.
Outcome read_in_pieces(const std::string& boundary, const std::string& body, const std::vector<std::size_t>& cuts) {
  Reader reader(boundary);
  Outcome out;
  std::size_t fed = 0;
  std::size_t next_cut = 0;
  while (true) {
    Event event = reader.next();
    switch (event.kind) {
      case Event::Kind::need_more: {
        // With the whole body fed, a further need_more means the input is over; an empty body gets
        // here at once. The loop has no other way out than done or malformed, so it relies on the
        // reader reaching one of them after end_input.
        if (fed == body.size()) {
          reader.end_input();
          break;
        }
        // Cuts are offsets into the body, not lengths, and must not descend, or end - fed would
        // wrap. Those past the end are clamped, and once they run out the rest goes in one piece:
        // cuts 3, 3, 7 on ten bytes feed 3, 0, 4 and 3 bytes.
        const std::size_t end = next_cut < cuts.size() ? std::min(cuts[next_cut++], body.size()) : body.size();
        reader.feed(std::string_view(body).substr(fed, end - fed));
        fed = std::max(fed, end);
        break;
      }
      // Opens the part that later data events append to, so a part event has to come before its
      // data.
      case Event::Kind::part: out.parts.push_back(Part{event.head, {}}); break;
      case Event::Kind::data:
        // A part without content must show as a part with no data event, never as an empty one.
        EXPECT_FALSE(event.data.empty());
        out.parts.back().content += event.data;
        break;
      case Event::Kind::part_end: break;
      case Event::Kind::done: out.done = true; return out;
      case Event::Kind::malformed: out.malformed = true; return out;
    }
  }
}

Outcome read_whole(const std::string& boundary, const std::string& body) { return read_in_pieces(boundary, body, {}); }

TEST(MultipartBoundary, FromContentType) {
  // A boundary may have 70 characters but not 71. Quotes allow a space inside it, though not at
  // its end. Where the type or its parameters are in doubt, as with two boundaries or an open
  // quote, there is no boundary at all rather than a guess.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;BOUNDARY=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data; charset=utf-8; boundary=x1", "x1"},
      {"multipart/form-data; boundary=" + std::string(70, 'z'), std::string(70, 'z')},
      {"multipart/form-data; boundary=" + std::string(71, 'z'), std::nullopt},
      {"multipart/form-data; boundary=\"ends \"", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data;", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {"multipart/form-data; boundary=a<b", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(boundary_of(type), expected) << type;
}

TEST(MultipartReader, HeadsAndContents) {
  // Spaces and tabs may follow a delimiter, and header names match in any case. The plain filename
  // is used although filename* is there too. "--XyNot" and "-XyZ" are only near a delimiter and
  // stay content. The third part has an empty head, so it has no name, and a delimiter after the
  // closing one is just epilogue.
  const std::string body =
      "preamble to skip\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"purpose\"\r\n\r\n"
      "user_data\r\n--XyZ  \t\r\n"
      "content-type: text/markdown; charset=utf-8\r\n"
      "CONTENT-DISPOSITION: form-data; filename=\"a \\\"q\\\".md\"; name=file; filename*=UTF-8''x.md\r\n"
      "X-Other: ignored\r\n\r\n"
      "line one\r\n--XyNot a delimiter\r\n-XyZ\r\nend\r\n--XyZ\r\n"
      "\r\n"
      "no head at all\r\n--XyZ--\r\nepilogue \r\n--XyZ\r\n junk";
  const Outcome out = read_whole("XyZ", body);
  ASSERT_TRUE(out.done);
  ASSERT_EQ(out.parts.size(), 3u);
  EXPECT_EQ(out.parts[0].head.name, "purpose");
  EXPECT_EQ(out.parts[0].head.filename, std::nullopt);
  EXPECT_EQ(out.parts[0].content, "user_data");
  EXPECT_EQ(out.parts[1].head.name, "file");
  EXPECT_EQ(out.parts[1].head.filename, "a \"q\".md");
  EXPECT_EQ(out.parts[1].head.content_type, "text/markdown; charset=utf-8");
  EXPECT_EQ(out.parts[1].content, "line one\r\n--XyNot a delimiter\r\n-XyZ\r\nend");
  EXPECT_EQ(out.parts[2].head.name, std::nullopt);
  EXPECT_EQ(out.parts[2].content, "no head at all");
}

TEST(MultipartReader, MalformedBodies) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  // The boundary is the single letter "b", so a content line that starts with "--b" counts as a
  // delimiter and must go on as one: "--b-not-the-end" fails the body instead of passing as text.
  // An input that stops before the closing delimiter is malformed too, wherever it stops.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"empty", ""},
      {"no delimiter", "just text"},
      {"ends inside content", head + "text"},
      {"ends inside head", "--b\r\nContent-Disposition: form-da"},
      {"ends after a delimiter", head + "x\r\n--b"},
      {"junk after a delimiter", head + "x\r\n--bz\r\n"},
      {"the delimiter inside content", head + "x\r\n--b-not-the-end\r\n--b--"},
      {"head line without colon", "--b\r\nno colon here\r\n\r\nx\r\n--b--"},
      {"folded head line", "--b\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nx\r\n--b--"},
      {"two dispositions", "--b\r\nContent-Disposition: form-data\r\nContent-Disposition: form-data\r\n\r\n\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--b--"},
      {"name twice", "--b\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nx\r\n--b--"},
      {"unclosed quote", "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--b--"},
      {"head past its limit", "--b\r\nX: " + std::string(part_head_limit, 'h') + "\r\n\r\nx\r\n--b--"},
  };
  for (const auto& [name, body] : cases) {
    const Outcome out = read_whole("b", body);
    EXPECT_TRUE(out.malformed) << name;
    EXPECT_FALSE(out.done) << name;
  }
}

// Bytes that look like a delimiter in part, so that cuts fall inside them.
std::string random_content(std::mt19937& random, const std::string& boundary) {
  static const std::vector<std::string> pieces{"\r", "\n", "\r\n", "-", "--", "a", "z", "\0", "\xFF", " "};
  std::string content;
  const int count = std::uniform_int_distribution<int>(0, 40)(random);
  for (int i = 0; i < count; ++i) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    // Adds a delimiter short of its last character. The boundaries made below end in a digit and
    // no piece holds one, so what follows can never complete it, and the content stays free of
    // real delimiters.
    if (kind == 0) content += "\r\n--" + boundary.substr(0, boundary.size() - 1);
    else if (kind == 1) content += "\r\n-" + boundary;
    else content += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
  }
  return content;
}

TEST(MultipartReader, RandomFormsInRandomPiecesGiveTheirPartsBack) {
  // The fixed seed repeats the same rounds on each run, so the round number in the trace is enough
  // to find a failure again.
  std::mt19937 random(20261215);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::string boundary = "----bound" + std::to_string(random() % 100000);
    std::vector<Part> parts;
    std::string body;
    // Without a preamble the body starts with the delimiter itself, with no line break before it;
    // both openings must work.
    if (random() % 2) body += "ignored preamble\r\n";
    const int count = std::uniform_int_distribution<int>(0, 4)(random);
    for (int i = 0; i < count; ++i) {
      Part part;
      part.head.name = "field" + std::to_string(i);
      if (random() % 2) part.head.filename = "f" + std::to_string(i) + ".txt";
      if (random() % 2) part.head.content_type = "text/plain";
      part.content = random_content(random, boundary);
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + *part.head.name + "\"";
      if (part.head.filename) body += "; filename=\"" + *part.head.filename + "\"";
      body += "\r\n";
      if (part.head.content_type) body += "Content-Type: " + *part.head.content_type + "\r\n";
      // The line break after the content belongs to the next delimiter. Content that itself ends
      // in one must therefore come back with its own still there.
      body += "\r\n" + part.content + "\r\n";
      parts.push_back(std::move(part));
    }
    body += "--" + boundary + "--\r\n";
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (at < body.size()) {
      // About one step in ten is 0 and repeats the offset, which feeds an empty piece. The others
      // are at most 12 bytes, while a delimiter with its leading line break has at least 14 (4 + 9
      // + one digit), so each of those is cut somewhere inside.
      at += std::uniform_int_distribution<std::size_t>(0, 9)(random) == 0 ? 0
            : std::uniform_int_distribution<std::size_t>(1, 12)(random);
      cuts.push_back(at);
    }
    const Outcome out = read_in_pieces(boundary, body, cuts);
    // Without parts the closing delimiter stands alone, which is a complete and empty form, not a
    // malformed one.
    if (count == 0) {
      EXPECT_TRUE(out.done);
      EXPECT_TRUE(out.parts.empty());
      continue;
    }
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.parts, parts);
  }
}

}  // namespace
}  // namespace tavrin::multipart
