#pragma once
// The messages of the updater pipe: the server's Request carrying one
// Command, and the updater's Reply. Both sides read them by the same rules.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai-core/json/record.hpp"
#include "ai-updater/contract/transaction.hpp"

namespace tavrin::updater {

inline constexpr std::uint32_t pipe_protocol = 2;

struct Probe {
  std::string data_directory;  // the path's bytes
};
BOOST_DESCRIBE_STRUCT(Probe, (), (data_directory))
struct Stage {
  std::string version;
  std::string channel;
  std::uint64_t health_timeout_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(Stage, (), (version, channel, health_timeout_seconds))
struct Status {};
BOOST_DESCRIBE_STRUCT(Status, (), ())
struct ReconcileNetwork {};
BOOST_DESCRIBE_STRUCT(ReconcileNetwork, (), ())
struct Cancel {
  std::string id;
  // Who cancels, in the words of the updater's log line ("the web console"); absent from a server
  // of an earlier release, and sent only when known, so that an updater of one reads the command.
  std::optional<std::string> by;

  static constexpr std::array<std::string_view, 1> defaulted_members{"by"};
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"by"};
};
BOOST_DESCRIBE_STRUCT(Cancel, (), (id, by))
struct Apply {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(Apply, (), (id))

// One object whose key "command" holds the tag and whose other keys are the
// variant's fields. Keys beside "status" are ignored; beside every other tag
// they must be exactly the variant's fields. Also read positionally: an array
// of the tag and then exactly the variant's fields.
using Command = std::variant<Probe, Stage, Status, ReconcileNetwork, Cancel, Apply>;

std::string_view command_tag(const Command& command);

struct Request {
  std::uint32_t protocol = pipe_protocol;
  Command request;

  static constexpr std::string_view record_name = "Request";
};
BOOST_DESCRIBE_STRUCT(Request, (), (protocol, request))

struct Reply {
  std::uint32_t protocol = pipe_protocol;
  std::optional<Transaction> transaction;
  std::optional<std::string> error;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::string_view record_name = "Reply";
};
BOOST_DESCRIBE_STRUCT(Reply, (), (protocol, transaction, error))

// Compact; none when a text (a data directory) is not UTF-8.
std::optional<std::string> write_updater_request(const Request& request);
std::expected<Request, json::DecodeFault> parse_ipc_request(std::string_view bytes);
// Compact, all three keys, absent values as null.
std::optional<std::string> write_updater_reply(const Reply& reply);
std::expected<Reply, json::DecodeFault> parse_updater_reply(std::string_view bytes);

}  // namespace tavrin::updater

namespace tavrin::json {

template <>
struct Codec<updater::Command> {
  static bool read(Cursor& c, updater::Command& out);
  static Value write(const updater::Command& command);
};

}  // namespace tavrin::json
