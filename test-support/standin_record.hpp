#pragma once
// The stand-in's record: one JSON object a line in a file beside it, each line
// one write to a file opened for appending, so that several processes can
// share the file. Also its plain writes to standard output and error.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <filesystem>
#include <string_view>

#include "ai-core/json/json.hpp"

namespace tavrin::standin {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Writes all the bytes, however many writes it takes.
void write_all(int fd, std::string_view bytes);
// "error: <message>" on standard error.
void print_error(std::string_view message);

class RecordFile {
 public:
  explicit RecordFile(const std::filesystem::path& path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  void append(const json::Object& record) const;

 private:
  int fd_;
};

// {"record": "start", pid, argv, environment (NAME=value each), cwd}.
void record_start(const RecordFile& record, int argc, char** argv);
// {"record": "request", pid, method, path, authorization_present, authorization_valid, body}.
void record_request(const RecordFile& record, const Request& request, bool authorized);

// The request's target without its query.
std::string_view path_of(const Request& request);

}  // namespace tavrin::standin
