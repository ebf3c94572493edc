/*
 * Draws random ports until a probe socket can bind one, then closes the probe and hands the number
 * out unreserved.
 */
#include "test-support/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>

namespace tavrin::test_support {

unsigned short free_port() {
  static std::mutex mutex;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (;;) {
    unsigned short port = 0;
    {
      // Guards only the shared generator; threads probe their ports at the same time.
      std::lock_guard lock(mutex);
      port = static_cast<unsigned short>(pick(random));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Binding the wildcard address also rejects a port taken on one local address alone.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
}

}  // namespace tavrin::test_support
