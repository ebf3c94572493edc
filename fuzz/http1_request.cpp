// Bytes a client sends on a plain connection, as the server reads them: the
// request head, its body framing and whatever follows, through the real
// router over a real state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz/support/loopback_server.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzzing::start_loopback_server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string answer = tavrin::fuzzing::exchange(bytes, std::chrono::milliseconds(2000));
  // A connection that opens with (a piece of) the HTTP/2 preface may be
  // answered in frames; anything else is answered in HTTP/1.x or not at all.
  if (!answer.empty() && !bytes.starts_with("PRI") && !answer.starts_with("HTTP/1.")) {
    std::fprintf(stderr, "answer is not HTTP/1.x: %.64s\n", answer.c_str());
    std::abort();
  }
  return 0;
}
