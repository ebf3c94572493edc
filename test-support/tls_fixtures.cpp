/*
 * Makes throwaway certificates for TLS tests by building `openssl` command lines and running them
 * through the shell. Each maker creates the folder, derives its file paths from `name`, and
 * returns those paths only if every command succeeded. Self-signed certificates take one command.
 * Those with an issuer go through a request and a signing step that reads the issuer's certificate
 * and key from disk, so the issuer has to be made first.
 */
#include "test-support/tls_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "test-support/test_ca.hpp"

namespace tavrin::test_support {

namespace fs = std::filesystem;

namespace {

// Begins with a space because it is appended directly to "openssl req" or "-x509". `-nodes` leaves
// the key unencrypted, so openssl asks for no passphrase.
const std::string new_key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

bool write_extensions(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  // A failed open also makes the write fail, so this one check covers both.
  return static_cast<bool>(out);
}

// A request for `name`, signed by `issuer` with the extensions given.
std::optional<CertificateFiles> signed_by(const fs::path& folder, const std::string& name,
                                          const CertificateFiles& issuer, const std::string& extensions) {
  std::error_code error;
  // The error code is not examined here: if the folder is absent, writing the extension file below
  // fails and ends the call.
  fs::create_directories(folder, error);
  CertificateFiles made{folder / (name + ".pem"), folder / (name + ".key")};
  const fs::path request = folder / (name + ".csr");
  const fs::path extension_file = folder / (name + ".ext");
  if (!write_extensions(extension_file, extensions)) return std::nullopt;
  // The order matters: the second command reads the request the first one wrote, and `&&` skips it
  // if that failed. The extensions are given at signing, from the file.
  const bool ok = run_quietly("openssl req" + new_key + " -keyout " + shell_quoted(made.key) + " -out " + shell_quoted(request) +
                      " -subj '/CN=" + name + "'") &&
                  run_quietly("openssl x509 -req -in " + shell_quoted(request) + " -CA " + shell_quoted(issuer.certificate) + " -CAkey " +
                      shell_quoted(issuer.key) + " -CAcreateserial -days 2 -out " + shell_quoted(made.certificate) +
                      " -extfile " + shell_quoted(extension_file));
  if (!ok) return std::nullopt;
  return made;
}

// Entries after the first get a leading comma: {"a.test", "b.test"} gives
// "subjectAltName=DNS:a.test,DNS:b.test".
std::string server_extensions(const std::vector<std::string>& dns_names) {
  std::string text = "subjectAltName=";
  for (std::size_t i = 0; i < dns_names.size(); ++i) text += (i ? ",DNS:" : "DNS:") + dns_names[i];
  text += "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  return text;
}

}  // namespace

std::optional<CertificateFiles> make_root_authority(const fs::path& folder, const std::string& name) {
  std::error_code error;
  fs::create_directories(folder, error);
  CertificateFiles made{folder / (name + ".pem"), folder / (name + ".key")};
  // With `-x509`, `req` writes a certificate signed by its own new key instead of a request, so
  // there is no .csr or .ext file.
  if (!run_quietly("openssl req -x509" + new_key + " -keyout " + shell_quoted(made.key) + " -out " + shell_quoted(made.certificate) +
           " -days 2 -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE" +
           " -addext keyUsage=critical,keyCertSign,cRLSign"))
    return std::nullopt;
  return made;
}

std::optional<CertificateFiles> make_intermediate_authority(const fs::path& folder, const std::string& name,
                                                            const CertificateFiles& issuer) {
  // `pathlen:0` lets this authority sign leaves but no further authority below it.
  return signed_by(folder, name, issuer,
                   "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
                   "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
}

std::optional<CertificateFiles> make_server_leaf(const fs::path& folder, const std::string& name,
                                                 const CertificateFiles& issuer,
                                                 const std::vector<std::string>& dns_names) {
  return signed_by(folder, name, issuer, server_extensions(dns_names));
}

std::optional<CertificateFiles> make_self_signed_leaf(const fs::path& folder, const std::string& name,
                                                      const std::vector<std::string>& dns_names) {
  std::error_code error;
  fs::create_directories(folder, error);
  CertificateFiles made{folder / (name + ".pem"), folder / (name + ".key")};
  // Built as for an issued leaf, but passed with `-addext` on the command line.
  std::string alt = "subjectAltName=";
  for (std::size_t i = 0; i < dns_names.size(); ++i) alt += (i ? ",DNS:" : "DNS:") + dns_names[i];
  if (!run_quietly("openssl req -x509" + new_key + " -keyout " + shell_quoted(made.key) + " -out " + shell_quoted(made.certificate) +
           " -days 2 -subj '/CN=" + name + "' -addext '" + alt + "' -addext extendedKeyUsage=serverAuth"))
    return std::nullopt;
  return made;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Stream buffer iterators keep whitespace, which `>>` would skip. A file that cannot be opened
  // gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  // Appending by count keeps zero bytes in the output; a read of zero bytes ends the loop.
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

}  // namespace tavrin::test_support
