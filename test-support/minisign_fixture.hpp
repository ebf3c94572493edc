#pragma once
// A minisign key pair made at test time by the minisign command, and
// signatures made with it: prehashed by default, legacy on request.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ai-core/tokens.hpp"

namespace tavrin::test_support {

class MinisignKeys {
 public:
  MinisignKeys() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-minisign-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = pattern;
    run("minisign -G -W -f -p " + quoted(folder_ / "key.pub") + " -s " + quoted(folder_ / "key.sec"));
  }
  ~MinisignKeys() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  MinisignKeys(const MinisignKeys&) = delete;
  MinisignKeys& operator=(const MinisignKeys&) = delete;

  // The two-line public key file.
  std::string public_key_file() const { return read(folder_ / "key.pub"); }
  // The key as a build carries it: base64 of the key file (153 characters
  // with the line feed).
  std::string trusted_key_text() const { return base64_encode(public_key_file()) + "\n"; }

  // The signature file over the bytes.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string_view trusted_comment = "timestamp:1760000000") const {
    const auto data_file = folder_ / "data";
    std::ofstream(data_file, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
    return sign_file(data_file, legacy, trusted_comment);
  }

  std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                        std::string_view trusted_comment = "timestamp:1760000000") const {
    const auto signature = folder_ / "data.minisig";
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(folder_ / "key.sec") + " -m " +
        quoted(file) + " -x " + quoted(signature) + " -t " + quoted(std::string(trusted_comment)));
    return read(signature);
  }

 private:
  static std::string quoted(const std::filesystem::path& p) {
    std::string out = p.string();
    out.insert(out.begin(), '\'');
    out.push_back('\'');
    return out;
  }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
      throw std::runtime_error("failed: " + command);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path folder_;
};

}  // namespace tavrin::test_support
