// HTTP Digest access authentication (RFC 2617) as a client transport: every
// request is preceded by a bodiless probe whose 401 challenge is answered for one
// user and password, so each answer uses a fresh server nonce and nonce count 1.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/errors/error.h"
#include "lib/platform/http/http.h"

namespace vexo::digest {

// The hash algorithm of a challenge; "MD5" and "MD5-sess", compared exactly.
using Algorithm = std::string;
inline constexpr std::string_view kMD5 = "MD5";
inline constexpr std::string_view kMD5Sess = "MD5-sess";

// The quality of protection; "auth" and "auth-int" are understood.
using QOP = std::string;
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kAuthInt = "auth-int";

struct Challenge {
  std::string Realm;
  std::vector<std::string> Domain;  // not filled
  std::string Nonce;
  std::string Opaque;
  bool Stale = false;
  std::string Algorithm;  // an Algorithm
  std::string QOP;        // a QOP, as received

  // Fills the challenge from the text behind "Digest ".
  errors::Result<void> ParseDigestHeader(std::string_view text);
};

// Parses a WWW-Authenticate value that must begin with "Digest ".
errors::Result<Challenge> NewChallenge(std::string_view header);

// Splits "k=v, k2="v2"" at commas outside double quotes; keys lower-cased, values
// stripped of their surrounding double quotes. A later key replaces an earlier one.
std::map<std::string, std::string> ParsePairs(std::string_view text);

// MD5 of data as 32 lower-case hexadecimal characters.
std::string MD5Hex(std::string_view data);
// A fresh client nonce: MD5 of "<unix seconds>:<16 random bytes>".
std::string GenerateCNonce();

struct Credentials {
  std::string Username;
  std::string Password;
  std::string Realm;
  std::string Nonce;
  std::string DigestURI;
  std::string Algorithm;  // an Algorithm
  std::string CNonce;
  std::string Opaque;
  std::string MessageQOP;  // a QOP
  int NonceCount = 0;

  // Generates the client nonce (and counts the nonce) when a qop is set, and
  // defaults the algorithm to MD5.
  void Prepare();
  std::string H(std::string_view data) const;
  std::string KD(std::string_view secret, std::string_view data) const;
  std::string A1() const;
  std::string A2(std::string_view method, std::string_view body) const;
  std::string Response(std::string_view method, std::string_view body) const;
  // The Authorization header value. body matters only for qop "auth-int".
  std::string Build(std::string_view method, std::string_view body = {});
};

class Transport : public http::RoundTripper {
 public:
  Transport(std::string username, std::string password, std::shared_ptr<http::RoundTripper> inner);

  errors::Result<http::Response> RoundTrip(http::Request& req) override;
  // The credentials answering the challenge of a 401 received for req.
  errors::Result<Credentials> Answer(const http::Response& resp, const http::Request& req) const;

  const std::string Username;
  const std::string Password;

 private:
  std::shared_ptr<http::RoundTripper> inner_;
};

}  // namespace vexo::digest
