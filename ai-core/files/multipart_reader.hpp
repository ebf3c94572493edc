#pragma once
// An incremental reader of multipart/form-data bodies: bytes go in as they
// arrive, in pieces of any size; parts come out one event at a time, their
// content in pieces too, so no part is ever held whole.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::multipart {

// The boundary parameter of a multipart/form-data Content-Type: 1 to 70
// characters of the boundary alphabet, not ending in a space. Nothing when
// the header gives no usable boundary.
std::optional<std::string> boundary_of(std::string_view content_type);

// What a part's head says. A part without Content-Disposition has no name.
struct PartHead {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;  // as sent, parameters included
};

struct Event {
  enum class Kind {
    need_more,  // feed more bytes, or end the input
    part,       // a part begins: `head`
    data,       // content of the current part: `data`, never empty
    part_end,
    done,       // the closing delimiter: what follows is ignored
    malformed,  // the body is broken or ended early; every later call says so again
  };
  Kind kind = Kind::need_more;
  PartHead head;
  std::string data;
};

inline constexpr std::size_t part_head_limit = 16 * 1024;

class Reader {
 public:
  explicit Reader(std::string boundary);

  // More of the body, in order.
  void feed(std::string_view bytes);
  // The body has ended: nothing more will be fed.
  void end_input() { ended_ = true; }

  Event next();

 private:
  enum class State { preamble, after_delimiter, head, content, done, malformed };

  Event fail();
  Event read_head();
  Event read_content();
  std::string_view pending() const { return std::string_view(buffer_).substr(offset_); }
  void consume(std::size_t n);

  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;
  std::size_t offset_ = 0;
  State state_ = State::preamble;
  bool ended_ = false;
};

}  // namespace tavrin::multipart
