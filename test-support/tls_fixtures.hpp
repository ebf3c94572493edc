#pragma once
// Certificates for HTTPS tests, made by the `openssl` command: authorities
// (a root, an intermediate under it) and server leaves for chosen names. A
// leaf is valid for two days from now; tests that need an expired or not yet
// valid certificate check it at another time.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test_support {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM, P-256
};

// A self-signed root authority named `name`.
std::optional<CertificateFiles> make_root_authority(const std::filesystem::path& folder, const std::string& name);

// An authority named `name` signed by `issuer`.
std::optional<CertificateFiles> make_intermediate_authority(const std::filesystem::path& folder,
                                                            const std::string& name, const CertificateFiles& issuer);

// A TLS server certificate for the DNS names, signed by `issuer`.
std::optional<CertificateFiles> make_server_leaf(const std::filesystem::path& folder, const std::string& name,
                                                 const CertificateFiles& issuer,
                                                 const std::vector<std::string>& dns_names);

// A self-signed TLS server certificate for the DNS names.
std::optional<CertificateFiles> make_self_signed_leaf(const std::filesystem::path& folder, const std::string& name,
                                                      const std::vector<std::string>& dns_names);

std::string read_text(const std::filesystem::path& file);

// Standard output of a shell command.
std::string shell_output(const std::string& command);

}  // namespace tavrin::test_support
