/*
 * Drives the reader of a streamed response with hand-written event text and checks the text
 * pieces, the final response and the error codes. Bytes go in through feed, which hands back the
 * deltas of the events that piece completed; finish is called once the bytes have ended and yields
 * the response object of the completed event or an error. That object then goes to
 * parse_response_output, which turns it into plain text. Event numbers start at 0 and rise by one,
 * so a stream built here must number its events in order.
 */
#include "ai-chat/transport/responses_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tavrin;
using chat::ResponsesStreamReader;

// The text is pasted into the JSON unescaped, so it must hold no quote or backslash. The blank
// line at the end is what closes the event.
std::string delta_event(int sequence, const std::string& text) {
  return "data: {\"type\":\"response.output_text.delta\",\"sequence_number\":" + std::to_string(sequence) +
         ",\"delta\":\"" + text + "\"}\n\n";
}

std::string completed_event(int sequence, const std::string& text) {
  return "data: {\"type\":\"response.completed\",\"sequence_number\":" + std::to_string(sequence) +
         ",\"response\":{\"status\":\"completed\",\"output\":[{\"type\":\"message\",\"content\":[{\"type\":"
         "\"output_text\",\"text\":\"" +
         text + "\"}]}]}}\n\n";
}

// Feeds the whole text, one byte at a time when asked, and joins the deltas.
struct Fed {
  std::string text;
  std::optional<std::string> failure;
  // Starts as an error, so a stream refused during feeding shows no final response.
  chat::ChatResult<json::Value> final_response = std::unexpected(chat::ChatError{});
};

Fed feed_all(const std::string& stream, bool bytewise = false) {
  ResponsesStreamReader reader;
  Fed fed;
  // Feeding stops at the first refused piece: deltas from earlier pieces stay in text, and finish
  // is not called.
  auto take = [&](std::string_view piece) {
    auto deltas = reader.feed(piece);
    if (!deltas) {
      fed.failure = deltas.error().code;
      return false;
    }
    for (auto& delta : *deltas) fed.text += delta;
    return true;
  };
  if (bytewise) {
    // Each view points at a loop variable that is gone after the step, so the reader has to keep
    // the bytes themselves. Single bytes also part CR from LF and cut through the JSON.
    for (char c : stream)
      if (!take(std::string_view(&c, 1))) return fed;
  } else if (!take(stream)) {
    return fed;
  }
  fed.final_response = reader.finish();
  return fed;
}

TEST(ResponsesStreamReader, CutsEventsJoinsDataLinesAndKeepsTheFinalResponse) {
  // The event without data takes no number, and the in_progress event takes 2 without adding text,
  // so the completed event must carry 3. The break between the two data lines falls between two
  // members, where JSON allows a newline.
  const std::string stream = "event: response.created\n\n" + delta_event(0, "Hel") +
                             // CR LF framing, three blanks after the prefix, comment and id lines.
                             ": comment\r\nid: 7\r\ndata:   {\"type\":\"response.output_text.delta\",\"sequence_number\":1,"
                             "\"delta\":\"lo\"}\r\n\r\n"
                             // One object over two data lines.
                             "data: {\"type\":\"response.in_progress\",\ndata: \"sequence_number\":2}\n\n" +
                             completed_event(3, "Hello");
  for (const bool bytewise : {false, true}) {
    const Fed fed = feed_all(stream, bytewise);
    ASSERT_FALSE(fed.failure) << *fed.failure;
    EXPECT_EQ(fed.text, "Hello");
    ASSERT_TRUE(fed.final_response);
    EXPECT_EQ(chat::parse_response_output(*fed.final_response).value(), "Hello");
  }
}

TEST(ResponsesStreamReader, RefusesWhatBreaksTheStreamRules) {
  // The delta after the final event carries the next number, 2, so its place is what gets it
  // refused. An error code sent by the server is passed on when well formed, as QUEUE_FULL; one
  // with a blank in it is replaced.
  const struct {
    const char* name;
    std::string stream;
    const char* code;
  } cases[] = {
      {"number skipped", delta_event(0, "a") + delta_event(2, "b"), "INVALID_RESPONSE_STREAM"},
      {"an event-only event uses no number", "event: x\n\n" + delta_event(1, "a"), "INVALID_RESPONSE_STREAM"},
      {"data after the final event", delta_event(0, "a") + completed_event(1, "a") + delta_event(2, "b"),
       "INVALID_RESPONSE_STREAM"},
      {"no number", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n", "INVALID_RESPONSE_STREAM"},
      {"data not an object", "data: [1]\n\n", "INVALID_RESPONSE_STREAM"},
      {"data not JSON", "data: {nope\n\n", "INVALID_DATA"},
      {"delta not a string",
       "data: {\"type\":\"response.output_text.delta\",\"sequence_number\":0,\"delta\":3}\n\n",
       "INVALID_RESPONSE_STREAM"},
      {"event not UTF-8", "data: {\"type\":\"x\",\"sequence_number\":0,\"y\":\"\xff\"}\n\n", "INVALID_RESPONSE_STREAM"},
      {"failed with a code",
       "data: {\"type\":\"response.failed\",\"sequence_number\":0,\"response\":{\"error\":{\"code\":\"QUEUE_FULL\"}}}\n\n",
       "QUEUE_FULL"},
      {"failed with a blank in its code",
       "data: {\"type\":\"response.failed\",\"sequence_number\":0,\"response\":{\"error\":{\"code\":\"A B\"}}}\n\n",
       "SERVER_REQUEST_FAILED"},
      {"failed without error", "data: {\"type\":\"response.failed\",\"sequence_number\":0,\"response\":{}}\n\n",
       "GENERATION_FAILED"},
  };
  for (const auto& c : cases) {
    const Fed fed = feed_all(c.stream);
    // failure is set from feed alone, so the error has to come while reading and not from finish.
    ASSERT_TRUE(fed.failure) << c.name;
    EXPECT_EQ(*fed.failure, c.code) << c.name;
  }
}

TEST(ResponsesStreamReader, EndsWithoutAFinalEventAsInterruptedAndBoundsItsBuffers) {
  // The delta comes out as soon as its event is closed, so text already read survives the missing
  // end.
  const Fed cut = feed_all(delta_event(0, "partial"));
  EXPECT_EQ(cut.text, "partial");
  ASSERT_FALSE(cut.final_response);
  EXPECT_EQ(cut.final_response.error().code, "CONNECTION_INTERRUPTED");

  // An unframed buffer of 8 MiB waits; one byte more is refused.
  ResponsesStreamReader reader;
  // No blank line closes an event here, so the reader must hold all these bytes.
  EXPECT_TRUE(reader.feed(std::string(chat::max_event_bytes, 'x')));
  EXPECT_EQ(reader.feed("x").error().code, "INVALID_RESPONSE_STREAM");

  // 32 MiB of body in all, framed or not, is the stream's cap.
  ResponsesStreamReader total;
  // Each piece one comment event of 1 MiB with its delimiter.
  const std::string blank = ":" + std::string((1 << 20) - 3, 'x') + "\n\n";
  // 1 + (1,048,576 - 3) + 2 bytes make 1 MiB, and 32 of them reach 33,554,432. The single newline
  // below is the byte over, and it gives another code than the event limit does.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(total.feed(blank));
  EXPECT_EQ(total.feed("\n").error().code, "RESPONSE_TOO_LARGE");
}

TEST(ParseResponseOutput, JoinsMessageTextsAndRefusesOtherOutput) {
  // Reasoning items are passed over, and an empty output is an empty text, not a failure. Items of
  // an unsupported type and fields of the wrong JSON type give different codes.
  const struct {
    const char* response;
    const char* text;  // null: failure
    const char* code;
  } cases[] = {
      {R"({"output":[{"type":"reasoning"},{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]}]})",
       "ab", ""},
      {R"({"output":[]})", "", ""},
      {R"({"output":[{"type":"function_call"}]})", nullptr, "UNSUPPORTED_RESPONSE_OUTPUT"},
      {R"({"output":[{"type":"message","content":[{"type":"refusal","text":"no"}]}]})", nullptr,
       "UNSUPPORTED_RESPONSE_OUTPUT"},
      {R"({"output":[{"type":"message","content":"a"}]})", nullptr, "INVALID_SERVER_RESPONSE"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text","text":1}]}]})", nullptr,
       "INVALID_SERVER_RESPONSE"},
      {R"({"status":"completed"})", nullptr, "INVALID_SERVER_RESPONSE"},
  };
  for (const auto& c : cases) {
    auto text = chat::parse_response_output(json::parse_value(c.response).value());
    // code is looked at on failure only; for the accepted cases it stays empty.
    if (c.text) {
      ASSERT_TRUE(text) << c.response;
      EXPECT_EQ(*text, c.text);
    } else {
      ASSERT_FALSE(text) << c.response;
      EXPECT_EQ(text.error().code, c.code) << c.response;
    }
  }
}

}  // namespace
