// A server for the updater's health probes, installed as
// tavrin-ai-server: `--version` prints the text of `version` beside it;
//   health_standin <port> <status> <body-file> [<cert.pem> <key.pem>]
// answers every request on 127.0.0.1:<port> with that status, a Location
// header and the body file's bytes, then closes the connection; with a
// certificate and key, over TLS.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A file that is missing or can't be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One accepted client, plain when `tls` is null. It owns neither handle: main frees the session
// and closes the socket.
struct Connection {
  int fd;
  SSL* tls;
  // Either way a positive result is a byte count, and 0 or less means the end or a failure.
  ssize_t receive(char* buffer, std::size_t size) const {
    if (tls) return SSL_read(tls, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
  void send_all(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t count = tls ? SSL_write(tls, bytes.data() + done, static_cast<int>(bytes.size() - done))
                                : ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      // A client that has gone ends the sending quietly. MSG_NOSIGNAL keeps a plain socket from
      // raising SIGPIPE then.
      if (count <= 0) return;
      done += static_cast<std::size_t>(count);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Found through the running program itself, so `version` is read beside it whatever the working
  // directory.
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::fputs(slurp(folder / "version").c_str(), stdout);
    return 0;
  }
  if (argc != 4 && argc != 6) return 64;
  SSL_CTX* context = nullptr;
  if (argc == 6) {
    context = SSL_CTX_new(TLS_server_method());
    // Loaded before the port is bound, so an unusable certificate or key ends the program before
    // it listens.
    if (SSL_CTX_use_certificate_chain_file(context, argv[4]) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[5], SSL_FILETYPE_PEM) != 1)
      return 1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a restarted server bind the port while connections of the one before linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
    return 1;
  const std::string status = argv[2];
  // Clients are served one after another; others wait in the listen queue meanwhile.
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    Connection connection{client, nullptr};
    if (context) {
      connection.tls = SSL_new(context);
      SSL_set_fd(connection.tls, client);
      // A failed handshake, as from a client speaking plain HTTP, costs only that connection.
      if (SSL_accept(connection.tls) != 1) {
        SSL_free(connection.tls);
        ::close(client);
        continue;
      }
    }
    std::string request;
    char buffer[1024];
    // The blank line that ends the headers may arrive split over two reads, so the whole text so
    // far is searched. Method and path are not looked at.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t count = connection.receive(buffer, sizeof buffer);
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    // Read anew for each request, so a test can change the body between probes.
    const std::string body = slurp(argv[3]);
    // A status of 503 gives the line "HTTP/1.1 503 Answer".
    connection.send_all("HTTP/1.1 " + status + " Answer\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nLocation: http://127.0.0.1:1/health\r\nConnection: close\r\n\r\n" + body);
    if (connection.tls) {
      SSL_shutdown(connection.tls);
      SSL_free(connection.tls);
    }
    ::close(client);
  }
}
