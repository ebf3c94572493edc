// The multipart reader over any body: read whole and read in pieces, it
// must give the same parts and the same end, and never more content than
// the body held. The first line is the Content-Type header.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/files/multipart_reader.hpp"

namespace {

using namespace tavrin::multipart;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Reading {
  std::vector<std::string> parts;  // head and content of each part, flattened
  Event::Kind end = Event::Kind::need_more;
  bool operator==(const Reading&) const = default;
};

// Pieces of sizes 1 to 16 chosen by a small generator seeded from the body.
Reading read(const std::string& boundary, std::string_view body, std::optional<std::uint32_t> seed) {
  Reader reader(boundary);
  Reading out;
  std::size_t fed = 0;
  std::size_t content = 0;
  std::uint32_t state = seed.value_or(0);
  while (true) {
    Event event = reader.next();
    switch (event.kind) {
      case Event::Kind::need_more: {
        if (fed == body.size()) {
          reader.end_input();
          break;
        }
        std::size_t n = body.size() - fed;
        if (seed) {
          state = state * 1664525u + 1013904223u;
          n = std::min<std::size_t>(n, 1 + (state >> 28));
        }
        reader.feed(body.substr(fed, n));
        fed += n;
        break;
      }
      case Event::Kind::part:
        out.parts.push_back(event.head.name.value_or("<none>") + "|" + event.head.filename.value_or("<none>") + "|" +
                            event.head.content_type.value_or("<none>") + "|");
        break;
      case Event::Kind::data:
        if (event.data.empty()) fail("an empty data event");
        content += event.data.size();
        if (content > body.size()) fail("more content than body");
        out.parts.back() += event.data;
        break;
      case Event::Kind::part_end: break;
      case Event::Kind::done:
      case Event::Kind::malformed: out.end = event.kind; return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line = input.find('\n');
  const std::string_view header = input.substr(0, std::min<std::size_t>(line, 200));
  const std::string_view body = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);
  const std::string boundary = boundary_of(header).value_or("B");
  const Reading whole = read(boundary, body, std::nullopt);
  const Reading pieces = read(boundary, body, static_cast<std::uint32_t>(size));
  if (!(whole == pieces)) fail("pieces read differently from the whole");
  return 0;
}
