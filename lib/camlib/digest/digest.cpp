/*
 * Answers a server's Digest challenge for one user and password, in front of another transport.
 * RoundTrip sends a probe, Answer turns its 401 into Credentials, and Build produces the
 * Authorization value for the real request. Parsing goes from NewChallenge through
 * ParseDigestHeader to ParsePairs; hashing goes from Build through Prepare to Response, which
 * joins A1 and A2 with H and KD. Prepare has to run before Response, because the client nonce and
 * the nonce count enter the hash as well as the header. A Transport keeps no state between
 * requests: each answer starts from new Credentials.
 */
#include "lib/camlib/digest/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "lib/platform/format/format.h"
#include "lib/platform/strings/strings.h"

namespace vexo::digest {

namespace {

// Strips every quote at both ends, not just one pair, so ""n"" becomes n. A quote inside the value
// stays, and for realm, nonce and opaque CheckQuotable then refuses it.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Values that are written back inside double quotes must not be able to end the
// quoted string or the header line.
errors::Result<void> CheckQuotable(std::string_view name, std::string_view value) {
  if (value.find_first_of("\"\r\n") != std::string_view::npos) {
    return errors::Fail(Errorf("%s contains a forbidden character", name));
  }
  return errors::Ok();
}

// The single qop the answer uses: the challenge may offer a list ("auth,auth-int");
// "auth" is preferred because it needs no body hash.
errors::Result<std::string> ChooseQOP(std::string_view offered) {
  // No offer is not an error: the empty result makes Response use its short form and Prepare
  // generate no client nonce.
  if (offered.empty()) return std::string();
  bool has_auth = false;
  bool has_auth_int = false;
  std::string_view rest = offered;
  while (true) {
    size_t comma = rest.find(',');
    // For the last option comma is npos, so substr takes all that remains. "auth,auth-int" gives
    // "auth" first; five characters are then dropped and "auth-int" is left.
    std::string_view option = strings::TrimSpace(rest.substr(0, comma));
    if (option == kAuth) has_auth = true;
    if (option == kAuthInt) has_auth_int = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (has_auth) return std::string(kAuth);
  if (has_auth_int) return std::string(kAuthInt);
  return errors::Fail(Errorf("unsupported qop %q", offered));
}

}  // namespace

// The flag flips at each double quote, so a comma ends a piece only when an even number of quotes
// lies before it. In realm="a, b", nonce="x" the first comma is skipped and the second one cuts.
std::map<std::string, std::string> ParsePairs(std::string_view text) {
  std::map<std::string, std::string> pairs;
  auto take = [&pairs](std::string_view piece) {
    // Trimming the piece first brings a closing quote to its very end, where TrimQuotes can find
    // it.
    piece = strings::TrimSpace(piece);
    // The first "=" divides key from value, so a value may itself hold "=", as a Base64 nonce
    // ending in "==" does.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    std::string key(strings::TrimSpace(piece.substr(0, eq)));
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 127 may be.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pairs[key] = std::string(TrimQuotes(piece.substr(eq + 1)));
  };
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      quoted = !quoted;
    } else if (text[i] == ',' && !quoted) {
      take(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no comma behind it. After a trailing comma, or for empty text, the piece is
  // empty and take skips it; after an unclosed quote it holds everything left.
  take(text.substr(start));
  return pairs;
}

// Fields are assigned before they are checked, so a failure leaves the object partly filled. Both
// missing-value checks come before the character checks and decide which error is reported.
errors::Result<void> Challenge::ParseDigestHeader(std::string_view text) {
  auto pairs = ParsePairs(text);
  auto get = [&pairs](const char* key) -> std::string {
    auto it = pairs.find(key);
    // An absent key and an empty value look the same from here on, which is why realm="" is
    // reported as missing.
    return it == pairs.end() ? std::string() : it->second;
  };
  Realm = get("realm");
  if (Realm.empty()) return errors::Fail(errors::Error::New("missing realm"));
  Nonce = get("nonce");
  if (Nonce.empty()) return errors::Fail(errors::Error::New("missing nonce"));
  Opaque = get("opaque");
  Algorithm = get("algorithm");
  QOP = get("qop");
  Stale = get("stale") == "true";

  // Build writes these three back between quotes. Algorithm goes out unquoted and is held to a
  // fixed list below; the raw QOP is not echoed, since ChooseQOP returns one of its own constants
  // or nothing.
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"realm", Realm},
                             {"nonce", Nonce},
                             {"opaque", Opaque}}) {
    if (auto ok = CheckQuotable(name, value); !ok) return ok;
  }
  // An empty algorithm passes, and Prepare later turns it into MD5.
  if (!Algorithm.empty() && Algorithm != kMD5 && Algorithm != kMD5Sess) {
    return errors::Fail(Errorf("unsupported algorithm %q", Algorithm));
  }
  return errors::Ok();
}

errors::Result<Challenge> NewChallenge(std::string_view header) {
  constexpr std::string_view kPrefix = "Digest ";
  // substr clamps its length, so a header shorter than the prefix just compares unequal. The match
  // is exact: "digest " in lower case is refused.
  if (header.substr(0, kPrefix.size()) != kPrefix) {
    return errors::Fail(errors::Error::New("invalid WWW-Authenticate header format"));
  }
  Challenge c;
  if (auto ok = c.ParseDigestHeader(header.substr(kPrefix.size())); !ok) {
    return errors::Fail(Errorf("failed to parse digest challenge: %w", ok.error()));
  }
  return c;
}

std::string MD5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  return strings::Hex(std::span(out, len));
}

std::string GenerateCNonce() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes for the client nonce");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string text = std::to_string(now.count());
  text += ':';
  // The random bytes may include zeros, so they are appended by length and not as a C string.
  // Hashing them yields hexadecimal text that fits inside a quoted value.
  text.append(reinterpret_cast<const char*>(random), sizeof random);
  return MD5Hex(text);
}

// A client nonce set beforehand is kept along with its count, which lets a caller reproduce a
// known answer. With a fresh object and a qop, the count goes from 0 to 1.
void Credentials::Prepare() {
  if (!MessageQOP.empty() && CNonce.empty()) {
    CNonce = GenerateCNonce();
    NonceCount++;
  }
  if (Algorithm.empty()) Algorithm = std::string(kMD5);
}

std::string Credentials::H(std::string_view data) const { return MD5Hex(data); }

std::string Credentials::KD(std::string_view secret, std::string_view data) const {
  std::string joined(secret);
  joined += ':';
  joined += data;
  return H(joined);
}

// For MD5-sess the client nonce is part of the result, so it must be settled before this is
// called.
std::string Credentials::A1() const {
  std::string a1 = Username + ":" + Realm + ":" + Password;
  if (Algorithm == kMD5Sess) return H(a1) + ":" + Nonce + ":" + CNonce;
  return a1;
}

std::string Credentials::A2(std::string_view method, std::string_view body) const {
  std::string a2(method);
  a2 += ':';
  a2 += DigestURI;
  if (MessageQOP == kAuthInt) a2 += ":" + H(body);
  return a2;
}

// Uses CNonce and NonceCount as they stand and does not call Prepare itself. The count is hashed
// as eight hexadecimal digits, 1 as 00000001, and must match the nc text that Build writes.
std::string Credentials::Response(std::string_view method, std::string_view body) const {
  if (MessageQOP == kAuth || MessageQOP == kAuthInt) {
    return KD(H(A1()), Sprintf("%s:%08x:%s:%s:%s", Nonce, NonceCount, CNonce, MessageQOP, H(A2(method, body))));
  }
  return KD(H(A1()), Nonce + ":" + H(A2(method, body)));
}

std::string Credentials::Build(std::string_view method, std::string_view body) {
  Prepare();
  std::vector<std::string> parts;
  // Empty values leave their parameter out altogether, so a challenge without opaque gets an
  // answer without it.
  auto quoted = [&parts](std::string_view key, const std::string& value) {
    if (!value.empty()) parts.push_back(std::string(key) + "=\"" + value + "\"");
  };
  auto plain = [&parts](std::string_view key, const std::string& value) {
    if (!value.empty()) parts.push_back(std::string(key) + "=" + value);
  };
  quoted("username", Username);
  quoted("realm", Realm);
  quoted("nonce", Nonce);
  quoted("uri", DigestURI);
  plain("algorithm", Algorithm);
  quoted("cnonce", CNonce);
  quoted("opaque", Opaque);
  plain("qop", MessageQOP);
  if (NonceCount > 0) plain("nc", Sprintf("%08x", NonceCount));
  parts.push_back("response=\"" + Response(method, body) + "\"");

  std::string header = "Digest ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) header += ", ";
    header += parts[i];
  }
  return header;
}

Transport::Transport(std::string username, std::string password, std::shared_ptr<http::RoundTripper> inner)
    : Username(std::move(username)), Password(std::move(password)), inner_(std::move(inner)) {
  // The parameter has been moved from by now, so the member is the one to test.
  if (!inner_) throw std::invalid_argument("digest transport needs an inner transport");
}

errors::Result<Credentials> Transport::Answer(const http::Response& resp, const http::Request& req) const {
  auto values = resp.header.Values("WWW-Authenticate");
  if (values.empty()) return errors::Fail(errors::Error::New("no WWW-Authenticate header"));
  // The first header value alone decides; later ones are not examined.
  auto challenge = NewChallenge(values.front());
  if (!challenge) return errors::Fail(Errorf("failed to parse challenge: %w", challenge.error()));
  auto qop = ChooseQOP(challenge->QOP);
  if (!qop) return errors::Fail(Errorf("failed to parse challenge: %w", qop.error()));

  Credentials c;
  c.Username = Username;
  c.Password = Password;
  c.Realm = challenge->Realm;
  c.Nonce = challenge->Nonce;
  c.Algorithm = challenge->Algorithm;
  c.Opaque = challenge->Opaque;
  c.MessageQOP = *qop;
  c.DigestURI = req.url.RequestURI();
  return c;
}

errors::Result<http::Response> Transport::RoundTrip(http::Request& req) {
  // The probe: the same request without its body, to learn the server's nonce.
  http::Request probe;
  // Fields are copied one by one so that the body, its source and its sink stay behind; the stream
  // is still unread when the real request goes out.
  probe.method = req.method;
  probe.url = req.url;
  probe.header = req.header;
  probe.host = req.host;
  probe.ctx = req.ctx;
  probe.content_length = 0;

  auto probed = inner_->RoundTrip(probe);
  if (!probed) return errors::Fail(Errorf("failed to make initial auth request: %v", probed.error()));

  const bool has_body = !req.body.empty() || req.body_source || req.body_sink;
  if (probed->status_code != 401) {
    // A server that does not ask for credentials answered the probe. That answer
    // stands for a request without body; a request with a body (or one that
    // streams its answer) is sent for real, or its body would be dropped unsent
    // while the caller believed it delivered.
    if (!has_body) return probed;
    return inner_->RoundTrip(req);
  }

  // A failure here ends the exchange before any of the body has been read or sent.
  auto creds = Answer(*probed, req);
  if (!creds) return errors::Fail(Errorf("failed to answer challenge: %v", creds.error()));

  if (creds->MessageQOP == kAuthInt && req.body_source) {
    // The body hash needs the whole body: collect the stream and send those bytes.
    std::string collected;
    char buf[16 * 1024];
    while (true) {
      auto n = req.body_source(buf, sizeof buf);
      if (!n) return errors::Fail(n.error());
      if (*n == 0) break;
      collected.append(buf, *n);
    }
    // The source is drained, so it is cleared and the collected bytes take its place. Build then
    // hashes exactly what is sent.
    req.body_source = nullptr;
    req.content_length = -1;
    req.body = std::move(collected);
  }
  // This changes the caller's request. With qop "auth" a body still waiting in a source is no
  // obstacle, because A2 ignores the body. Whatever comes back next, even another 401, is the
  // result.
  req.header.Set("Authorization", creds->Build(req.method, req.body));
  return inner_->RoundTrip(req);
}

}  // namespace vexo::digest
