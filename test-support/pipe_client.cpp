// A scripted client of the updater's socket, to be run as the server's unit
// (so that its process is the unit's MainPID and its image the configured
// server executable): once `systemctl show` names it as the MainPID of
// TavrinAIServer, it connects, sends the request file's bytes as they are
// (frame and all), reads until the updater closes, and writes what came back
// to the reply file (whole, by a rename).
//   tavrin-pipe-client <socket> <request file> <reply file>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

bool named_as_main_process() {
  FILE* pipe = ::popen("systemctl show -p MainPID TavrinAIServer", "r");
  if (pipe == nullptr) return false;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read && std::string(line) == "MainPID=" + std::to_string(::getpid()) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!named_as_main_process()) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream request;
  request << in.rdbuf();
  const std::string bytes = request.str();

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const std::string temporary = std::string(argv[3]) + ".part";
  std::ofstream(temporary, std::ios::binary) << reply;
  std::filesystem::rename(temporary, argv[3]);
  return 0;
}
