/*
 * Fixes the JSON exchanged with the updater: requests that wrap one command, and replies that
 * carry an optional transaction and an optional error. Written text is compared byte for byte, so
 * key order and the form of absent values are part of the contract. The decoding tests run tables
 * of texts through the parsers, check whether each is accepted, and then look into a few decoded
 * values.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/pipe_messages.hpp"

using namespace tavrin::updater;

namespace {

// Compact and in the writer's key order, because the reply test parses this text, writes it again
// and expects the same bytes.
const std::string kTransaction =
    R"({"id":"a","previous_version":"1.0.4","version":"1.0.5","channel":"stable","phase":"ready",)"
    R"("error":null,"bytes":5,"total":5,"created_at":1,"updated_at":2,"health_timeout_seconds":120,)"
    R"("install_started":false,"rollback_attempted":false,"rollback_installed":false,"rollback_restored":false,)"
    R"("worker_pid":null})";

// Runs the full request parser on the command inside a protocol 2 envelope, so the envelope adds
// one nesting level. A refusal becomes nullopt and its error is dropped.
std::optional<Command> command_of(const std::string& request_json) {
  auto request = parse_ipc_request(R"({"protocol":2,"request":)" + request_json + "}");
  if (!request) return std::nullopt;
  return request->request;
}

}  // namespace

TEST(PipeRequest, WrittenCompactCommandTagFirst) {
  EXPECT_EQ(write_updater_request(Request{2, Status{}}), R"({"protocol":2,"request":{"command":"status"}})");
  EXPECT_EQ(write_updater_request(Request{2, Status{}})->size(), 45u);
  EXPECT_EQ(write_updater_request(Request{2, Stage{"1.0.5", "stable", 120}}),
            R"({"protocol":2,"request":{"command":"stage","version":"1.0.5","channel":"stable","health_timeout_seconds":120}})");
  EXPECT_EQ(write_updater_request(Request{2, Probe{"/var/lib/Tavrin/AI-Server"}}),
            R"({"protocol":2,"request":{"command":"probe","data_directory":"/var/lib/Tavrin/AI-Server"}})");
  EXPECT_EQ(write_updater_request(Request{2, ReconcileNetwork{}}),
            R"({"protocol":2,"request":{"command":"reconcile_network"}})");
  // The canceller is optional. Without it the key by is left out, whereas an absent member of a
  // reply is written as null.
  EXPECT_EQ(write_updater_request(Request{2, Cancel{"t"}}), R"({"protocol":2,"request":{"command":"cancel","id":"t"}})");
  EXPECT_EQ(write_updater_request(Request{2, Cancel{"t", "the web console"}}),
            R"({"protocol":2,"request":{"command":"cancel","id":"t","by":"the web console"}})");
  EXPECT_EQ(write_updater_request(Request{2, Apply{"t"}}), R"({"protocol":2,"request":{"command":"apply","id":"t"}})");
  // A data directory that is not Unicode cannot be sent.
  EXPECT_FALSE(write_updater_request(Request{2, Probe{"/var/lib/\xff"}}));
}

// Goes from command to text and back. The equal variant index shows that the same alternative was
// chosen, and the equal second text shows that its fields survived. Stage has a timeout of 0 here,
// so zero must be written like other numbers.
TEST(PipeRequest, EveryWrittenCommandDecodesToItself) {
  const std::vector<Command> commands{Probe{"/d"}, Stage{"1.0.5", "development", 0}, Status{}, ReconcileNetwork{},
                                      Cancel{"x"},   Apply{"y"}};
  for (const auto& command : commands) {
    const auto text = write_updater_request(Request{2, command});
    ASSERT_TRUE(text);
    const auto read = parse_ipc_request(*text);
    ASSERT_TRUE(read) << *text;
    EXPECT_EQ(read->request.index(), command.index()) << *text;
    EXPECT_EQ(write_updater_request(*read), text);
  }
}

// Shows what the commands tolerate. status ignores unknown keys, even a repeated one, but not a
// second tag; reconcile_network and cancel refuse an unknown key. An array gives the tag first and
// then the fields in order, and its length must fit: cancel takes two or three elements, stage
// four.
TEST(PipeRequest, CommandDecoding) {
  struct Case {
    std::string name;
    std::string command;
    bool ok;
  };
  // The nesting cases count from the envelope: its object and the command object are 2 levels, so
  // 125 arrays reach 127 and pass, while 126 reach 128 and fail, even though status ignores the
  // key x.
  const std::vector<Case> cases{
      {"status with extra keys", R"({"x":[1,{"y":null}],"command":"status","z":1,"z":2})", true},
      {"bare reconcile_network", R"({"command":"reconcile_network"})", true},
      {"reconcile_network with a key", R"({"command":"reconcile_network","x":null})", false},
      {"stage with the tag last", R"({"version":"1.0.5","channel":"stable","health_timeout_seconds":120,"command":"stage"})", true},
      {"stage timeout 0", R"({"command":"stage","version":"1","channel":"c","health_timeout_seconds":0})", true},
      {"stage without timeout", R"({"command":"stage","version":"1.0.5","channel":"stable"})", false},
      {"stage with negative timeout", R"({"command":"stage","version":"1","channel":"c","health_timeout_seconds":-1})", false},
      {"stage with fractional timeout", R"({"command":"stage","version":"1","channel":"c","health_timeout_seconds":1.0})", false},
      {"stage with a field twice", R"({"command":"stage","version":"1","version":"1","channel":"c","health_timeout_seconds":1})", false},
      {"tag in capitals", R"({"command":"Stage","version":"1","channel":"c","health_timeout_seconds":1})", false},
      {"STATUS", R"({"command":"STATUS"})", false},
      {"tag twice", R"({"command":"status","command":"status"})", false},
      {"no tag", R"({"id":"x"})", false},
      {"tag not a text", R"({"command":1})", false},
      {"cancel with an extra key", R"({"command":"cancel","id":"x","force":true})", false},
      {"cancel with a numeric id", R"({"command":"cancel","id":1})", false},
      {"apply", R"({"command":"apply","id":"x"})", true},
      {"probe without a directory", R"({"command":"probe"})", false},
      {"not an object", R"("status")", false},
      {"positional status", R"(["status"])", true},
      {"positional status with more", R"(["status",1])", false},
      {"positional cancel", R"(["cancel","t-1"])", true},
      {"positional cancel with who cancels", R"(["cancel","t-1","the web console"])", true},
      {"positional cancel with a fourth element", R"(["cancel","t-1","x","y"])", false},
      {"cancel with who cancels", R"({"command":"cancel","id":"x","by":"the web console"})", true},
      {"cancel with a numeric canceller", R"({"command":"cancel","id":"x","by":1})", false},
      {"positional stage", R"(["stage","1.0.5","stable",120])", true},
      {"positional stage short", R"(["stage","1.0.5","stable"])", false},
      {"positional reconcile_network", R"(["reconcile_network"])", true},
      {"positional without a tag", "[]", false},
      {"positional tag not a text", "[1]", false},
      // The request and the command are the first two of the 127 levels.
      // The request and the command are the first two of the 127 levels.
      {"deep value beside status", R"({"command":"status","x":)" + std::string(125, '[') + std::string(125, ']') + "}",
       true},
      {"too deep beside status", R"({"command":"status","x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(command_of(c.command).has_value(), c.ok) << c.name;
  // With the tag last, the fields are met before the command is known. Acceptance alone would not
  // show that their values reached Stage, so they are checked here.
  const auto stage = command_of(R"({"version":"1.0.5","channel":"stable","health_timeout_seconds":120,"command":"stage"})");
  ASSERT_TRUE(stage);
  const auto* fields = std::get_if<Stage>(&*stage);
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(fields->version, "1.0.5");
  EXPECT_EQ(fields->health_timeout_seconds, 120u);
}

// The envelope is strict in form: key order is free, but an unknown or repeated key is refused and
// an array needs exactly two elements. The protocol must be written as an integer that fits 32
// bits, so 2.0 fails, and so does 4294967296, one above the largest such number.
TEST(PipeRequest, Envelope) {
  const std::string status = R"({"command":"status"})";
  const std::vector<std::pair<std::string, bool>> cases{
      {R"({"request":)" + status + R"(,"protocol":2})", true},
      {R"({"protocol":0,"request":)" + status + "}", true},
      {R"({"protocol":3,"request":)" + status + "}", true},
      {"[2," + status + "]", true},
      {"[2]", false},
      {"[2," + status + ",null]", false},
      {R"({"protocol":2,"request":)" + status + R"(,"extra":1})", false},
      {R"({"protocol":"2","request":)" + status + "}", false},
      {R"({"protocol":2.0,"request":)" + status + "}", false},
      {R"({"protocol":4294967296,"request":)" + status + "}", false},
      {R"({"protocol":null,"request":)" + status + "}", false},
      {R"({"protocol":2,"protocol":2,"request":)" + status + "}", false},
      {R"({"protocol":2})", false},
      {R"({"protocol":2,"request":)" + status + "} {}", false},
      {R"({"protocol":2,"request":)" + status + "}\r\n", true},
      {"2", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_ipc_request(text).has_value(), ok) << text;
  // The parser accepts protocols 0 and 3 and hands on the number it read, so refusing an
  // unsupported protocol is left to the caller.
  EXPECT_EQ(parse_ipc_request(R"({"protocol":3,"request":)" + status + "}")->protocol, 3u);
}

TEST(PipeReply, WrittenWithAllThreeKeys) {
  EXPECT_EQ(write_updater_reply(Reply{2, std::nullopt, "UPDATER_PROTOCOL_INVALID"}),
            R"({"protocol":2,"transaction":null,"error":"UPDATER_PROTOCOL_INVALID"})");
  auto transaction = parse_transaction_json(kTransaction);
  ASSERT_TRUE(transaction);
  EXPECT_EQ(write_updater_reply(Reply{2, *transaction, std::nullopt}),
            R"({"protocol":2,"transaction":)" + kTransaction + R"(,"error":null})");
}

// Reading is laxer than writing: transaction and error may be left out and unknown keys are passed
// over. The array form still needs its three elements, a repeated error is refused, and the
// transaction inside accepts no extra key.
TEST(PipeReply, Decoding) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // To add a key to the transaction, its closing brace is cut off. Of the two braces after note,
  // the first closes the transaction and the second the reply.
  const std::vector<Case> cases{
      {"protocol only", R"({"protocol":2})", true},
      {"all null", R"({"protocol":2,"transaction":null,"error":null})", true},
      {"extra array and object", R"({"protocol":2,"log":[1,[2]],"more":{"a":{}}})", true},
      {"with transaction", R"({"error":null,"transaction":)" + kTransaction + R"(,"protocol":2})", true},
      {"array form", R"([2,null,"UPDATE_IN_PROGRESS"])", true},
      {"array of two", R"([2,null])", false},
      {"no protocol", R"({"transaction":null,"error":null})", false},
      {"numeric error", R"({"protocol":2,"error":5})", false},
      {"error repeated", R"({"protocol":2,"error":null,"error":"X"})", false},
      {"transaction with an extra key", R"({"protocol":2,"transaction":)" + kTransaction.substr(0, kTransaction.size() - 1) +
                                            R"(,"note":1}})", false},
      {"transaction a text", R"({"protocol":2,"transaction":"a"})", false},
      {"second document", R"({"protocol":2}{"protocol":2})", false},
      {"not an object", "2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_updater_reply(c.text).has_value(), c.ok) << c.name;
  const auto reply = parse_updater_reply(R"({"protocol":2,"transaction":)" + kTransaction + R"(,"error":"UPDATE_IN_PROGRESS"})");
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->transaction);
  EXPECT_EQ(reply->transaction->phase, "ready");
  EXPECT_EQ(reply->error, "UPDATE_IN_PROGRESS");
}
