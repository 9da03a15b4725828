// A throw-away certificate authority for tests: a CA and a server certificate for
// the loopback names, made with OpenSSL when a test starts and written as PEM files
// into a directory, so clients can trust the CA (TLSOptions::ca_file or SSL_CERT_FILE).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/platform/errors/error.h"

namespace vexo::fakes {

class TestPKI {
 public:
  // Makes the CA and a server certificate valid for `hosts` (DNS names or IP
  // addresses) in `dir` (created when missing; a fresh temporary directory when empty).
  static errors::Result<std::shared_ptr<TestPKI>> Create(std::string dir = {},
                                                         std::vector<std::string> hosts = {"localhost", "127.0.0.1",
                                                                                           "::1"});
  ~TestPKI();

  const std::string& Dir() const { return dir_; }
  const std::string& CAFile() const { return ca_file_; }
  const std::string& ServerCertFile() const { return server_cert_file_; }
  const std::string& ServerKeyFile() const { return server_key_file_; }
  const std::string& CAPem() const { return ca_pem_; }

  // A client certificate with this common name, signed by the CA; written as
  // <name>.crt / <name>.key in Dir(). Returns the two file paths.
  errors::Result<std::pair<std::string, std::string>> IssueClient(const std::string& common_name);
  // Signs a PEM certificate request with the CA (one year, client use); returns the
  // certificate as PEM.
  errors::Result<std::string> SignCSR(const std::string& csr_pem, int days = 365);

  struct Impl;

 private:
  TestPKI() = default;
  std::unique_ptr<Impl> impl_;
  std::string dir_;
  std::string ca_file_;
  std::string server_cert_file_;
  std::string server_key_file_;
  std::string ca_pem_;
};

}  // namespace vexo::fakes
