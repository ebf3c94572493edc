#pragma once
// The lines of an engine output stream: every line feed and every carriage
// return ends a line, so "\r\n" gives a line and then an empty one. A line
// keeps at most its first 65,536 bytes, so a misbehaving engine cannot make
// the server hold an unbounded line. Lines are handed on as text, invalid
// UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

#include "ai-core/unicode.hpp"

namespace tavrin {

class OutputLines {
 public:
  static constexpr std::size_t line_limit = 65'536;

  // Hands on every line that `bytes` completes.
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find_first_of("\n\r");
      keep(bytes.substr(0, end));
      if (end == std::string_view::npos) return;
      hand_on(on_line);
      bytes.remove_prefix(end + 1);
    }
  }

  // At the end of the stream: the pending line, also when it is empty.
  template <class F>
  void finish(F&& on_line) {
    hand_on(on_line);
  }

 private:
  void keep(std::string_view part) {
    const std::size_t room = line_limit - line_.size();
    line_.append(part.substr(0, room));
  }

  template <class F>
  void hand_on(F& on_line) {
    const std::string text = utf8_lossy(line_);
    line_.clear();
    on_line(std::string_view(text));
  }

  std::string line_;
};

}  // namespace tavrin
