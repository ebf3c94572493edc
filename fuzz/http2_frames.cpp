// Frames a client sends after the HTTP/2 connection preface, as the server
// reads them, through the real router over a real state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-server/front_door/http2.hpp"
#include "fuzz/support/loopback_server.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzzing::start_loopback_server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(tavrin::server::http2_preface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  const std::string answer = tavrin::fuzzing::exchange(bytes, std::chrono::milliseconds(2000));
  // Whatever the frames, the server speaks first with its SETTINGS frame.
  if (answer.size() >= 9 && answer[3] != '\x04') {
    std::fprintf(stderr, "first frame of the answer is of type %d, not SETTINGS\n", answer[3]);
    std::abort();
  }
  return 0;
}
