/*
 * Turns a process start or one HTTP request into a JSON object and appends it to the record as a
 * line. Both recorders build the whole object first, then append serializes it and hands the bytes
 * to the same write loop that error messages use.
 */
#include "test-support/standin_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ai-core/unicode.hpp"

extern char** environ;

namespace tavrin::standin {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// The kernel may take fewer bytes than asked, so the loop drops what was taken and goes on with
// the rest. An interrupted call is tried again; another error, or a write of nothing, ends the
// loop.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void print_error(std::string_view message) { write_all(2, "error: " + std::string(message) + "\n"); }

RecordFile::RecordFile(const fs::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

RecordFile::~RecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RecordFile::append(const json::Object& record) const {
  std::string line = json::write_compact(record);
  line += '\n';
  write_all(fd_, line);
}

void record_start(const RecordFile& record, int argc, char** argv) {
  json::Array arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(tavrin::utf8_lossy(argv[i]));
  json::Array environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(tavrin::utf8_lossy(*entry));
  // Passed so that a failed lookup gives an empty path instead of throwing.
  std::error_code ignored;
  record.append({{"record", "start"},
                 {"pid", ::getpid()},
                 {"argv", std::move(arguments)},
                 {"environment", std::move(environment)},
                 {"cwd", tavrin::utf8_lossy(fs::current_path(ignored).string())}});
}

// A view into the request, not to be kept beyond it. With no '?', find gives npos and substr keeps
// the whole target.
std::string_view path_of(const Request& request) {
  const std::string_view target = request.target();
  return target.substr(0, target.find('?'));
}

void record_request(const RecordFile& record, const Request& request, bool authorized) {
  record.append({{"record", "request"},
                 {"pid", ::getpid()},
                 {"method", std::string(request.method_string())},
                 {"path", tavrin::utf8_lossy(path_of(request))},
                 {"authorization_present", request.count(http::field::authorization) > 0},
                 {"authorization_valid", authorized},
                 {"body", tavrin::utf8_lossy(request.body())}});
}

}  // namespace tavrin::standin
