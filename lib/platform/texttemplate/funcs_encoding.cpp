// Encodings, hashes, random values, UUIDs and URLs.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

#include "lib/platform/texttemplate/internal.h"
#include "lib/platform/strings/strings.h"
#include "lib/platform/uuid/uuid.h"

namespace vexo::texttemplate::internal {

std::string QueryEscape(std::string_view s);  // builtins.cpp

// Throws when the generator fails, so no caller can mistake the zero-filled buffer for random
// data. n is narrowed to int for OpenSSL, so callers must keep it within INT_MAX.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("crypto/rand: failed to read random data");
  }
  return out;
}

// Returns a uniform value from 0 to n - 1. For n of 0 or 1 it returns 0 without drawing, which
// also avoids a modulo by zero.
uint64_t RandomUint(uint64_t n) {
  if (n <= 1) return 0;
  // The limit is a multiple of n, and draws at or above it are thrown away; otherwise small
  // remainders would come up slightly more often. For n = 10 the remainder of UINT64_MAX is 5, so
  // the top six values are rejected. More than half of all draws pass, so the loop ends quickly.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    std::string b = RandomBytes(8);
    uint64_t x = 0;
    for (unsigned char c : b) x = (x << 8) | c;
    if (x < limit) return x % n;
  }
}

namespace {

// A character's position is its 6-bit value. Both B64Encode and PaddedDecode depend on this order.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Packs three bytes into 24 bits and writes them as four 6-bit characters. The reserved size is
// the exact output length, padding included.
std::string B64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=". For "M",
  // 0x4D0000 splits into 19 and 16, so the result is "TQ==".
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The decoder for padded alphabets; "illegal base64 data at input byte N".
errors::Result<std::string> PaddedDecode(std::string_view in, const char* alphabet, int bits, int quantum,
                                         const char* name) {
  // Inverts the alphabet into a lookup by byte, with -1 for characters outside it. The unsigned
  // char casts keep bytes above 127 from becoming negative indexes.
  int dec[256];
  for (int& d : dec) d = -1;
  for (int i = 0; alphabet[i]; ++i) dec[static_cast<unsigned char>(alphabet[i])] = i;
  std::string out;
  // Positions refer to the original input, with skipped line breaks counted.
  auto bad = [&](size_t pos) {
    return Err(std::string("illegal ") + name + " data at input byte " + std::to_string(pos));
  };
  std::vector<std::pair<int, size_t>> q;  // value, original index
  // acc collects bits and nbits says how many low ones are still unwritten. Older bits above them
  // are harmless, because the output is masked to eight.
  uint64_t acc = 0;
  int nbits = 0;
  size_t i = 0;
  bool done = false;
  size_t group = 0;
  size_t quantum_start = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    // After complete padding, just line breaks may follow.
    if (done) return bad(i);
    if (c == '=') {
      // padding: the rest of the quantum must be padding
      size_t need = static_cast<size_t>(quantum) - group;
      // legal pad lengths: base64 groups of 2 or 3 data chars; base32 of 2,4,5,7
      bool legal = quantum == 4 ? (group == 2 || group == 3) : (group == 2 || group == 4 || group == 5 || group == 7);
      // Other group sizes cannot come from whole bytes: one base64 character carries 6 bits, too
      // few for a byte, and three base32 characters hold no more whole bytes than two.
      if (!legal) return bad(i);
      // Consumes exactly the padding the quantum lacks, skipping line breaks in between. A wrong
      // character is reported at its own position, and input that ends too soon at the input's
      // length.
      size_t j = i;
      size_t got = 0;
      while (j < in.size() && got < need) {
        if (in[j] == '\r' || in[j] == '\n') {
          ++j;
          continue;
        }
        if (in[j] != '=') return bad(j);
        ++got;
        ++j;
      }
      if (got < need) return bad(in.size());
      i = j;
      done = true;
      continue;
    }
    int d = dec[static_cast<unsigned char>(c)];
    if (d < 0) return bad(i);
    if (group == 0) quantum_start = i;
    acc = (acc << bits) | static_cast<uint64_t>(d);
    nbits += bits;
    // At most 7 bits wait here and at most 6 arrive, so a character completes no more than one
    // byte. Bits left over at the end are dropped without a check, so "TR==" decodes to "M" just
    // as "TQ==" does.
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((acc >> nbits) & 0xFF);
    }
    group = (group + 1) % static_cast<size_t>(quantum);
    ++i;
  }
  // Input ending inside an unpadded quantum is reported at the quantum's first character: "TWFuTQ"
  // fails at byte 4.
  if (!done && group != 0) return bad(quantum_start);
  return out;
}

// Packs up to five bytes into 40 bits, with zeros for missing ones, and writes eight 5-bit
// characters. Empty input gives an empty string.
std::string B32Encode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 5) {
    uint64_t v = 0;
    size_t n = std::min<size_t>(5, in.size() - i);
    for (size_t k = 0; k < 5; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    // Indexed by the number of bytes in the block, this gives the characters needed to hold their
    // bits; the rest become '='. One byte needs two characters, so "f" encodes to "MY======".
    static const int kChars[] = {0, 2, 4, 5, 7, 8};
    int chars = kChars[n];
    for (int k = 0; k < 8; ++k) {
      if (k < chars) out += kB32[(v >> (35 - 5 * k)) & 31];
      else out += '=';
    }
  }
  return out;
}


// The buffer fits the largest digest OpenSSL supports, and just the len bytes that were written
// are turned into hex.
std::string Digest(const EVP_MD* md, std::string_view in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, md, nullptr);
  return strings::Hex(std::span(out, len));
}


// ---- URLs (net/url) -----------------------------------------------------------

std::string PathEscape(std::string_view s, bool path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // With path set, separators such as '/' and ':' stay readable; without it they are escaped, as
    // userinfo parts need. Escaping works per byte, so a multi-byte UTF-8 character becomes
    // several %XX groups.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || (path && (c == '$' || c == '&' || c == '+' || c == ',' || c == '/' ||
                                                  c == ':' || c == ';' || c == '=' || c == '@'));
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes %XX groups and leaves '+' as it is, since a plus means a space just in query strings.
errors::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      auto hv = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      // The length test comes first so that the two digit lookups stay in bounds. The error quotes
      // at most three characters, fewer at the end of the text.
      if (i + 2 >= s.size() || hv(s[i + 1]) < 0 || hv(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Err("invalid URL escape " + GoQuote(bad));
      }
      out += static_cast<char>(hv(s[i + 1]) * 16 + hv(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// net/url.Parse for the parts urlParse reports.
errors::Result<Value> URLParse(const std::string& raw) {
  // rest holds what is still to be split. The fragment goes first, then the scheme, then the
  // query, so that a '?' or '/' in a later part is not taken for a delimiter of an earlier one.
  std::string rest = raw;
  Map m;
  std::string frag;
  size_t h = rest.find('#');
  // The text before '#', used in several error messages. Control characters are checked in this
  // part alone.
  std::string u = h == std::string::npos ? raw : raw.substr(0, h);
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7F) return Err("parse " + GoQuote(u) + ": net/url: invalid control character in URL");
  }
  if (h != std::string::npos) {
    auto f = Unescape(rest.substr(h + 1));
    if (!f) return Err("parse " + GoQuote(raw) + ": " + f.error().What());
    frag = *f;
    rest = u;
  }
  std::string scheme;
  // A scheme starts with a letter and ends at the first ':'. Any other character outside the
  // allowed set stops the scan with no scheme, so in "a/b:c" the colon belongs to the path.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Err("parse " + GoQuote(raw) + ": missing protocol scheme");
      scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string query;
  // The query stays escaped, and URLJoin later writes it back unchanged.
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string opaque, host, userinfo, path;
  // A scheme followed by something other than '/' makes the remainder opaque: "urn:a:b" gives
  // opaque "a:b", and "localhost:8080" gives scheme "localhost" with opaque "8080".
  if (!rest.empty() && rest[0] != '/' && !scheme.empty()) {
    opaque = rest;
  } else {
    if ((!scheme.empty() || true) && rest.rfind("//", 0) == 0 && !(scheme.empty() && false)) {
      // The authority runs to the next slash, with or without a scheme: "//h/p" gives host "h" and
      // path "/p".
      std::string auth = rest.substr(2);
      size_t slash = auth.find('/');
      if (slash != std::string::npos) {
        path = auth.substr(slash);
        auth = auth.substr(0, slash);
      }
      // The last '@' separates userinfo from host, so an earlier one stays in the userinfo.
      size_t at = auth.rfind('@');
      if (at != std::string::npos) {
        userinfo = auth.substr(0, at);
        auth = auth.substr(at + 1);
        for (unsigned char c : userinfo) {
          if (!std::isalnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) == std::string_view::npos)
            return Err("parse " + GoQuote(u) + ": net/url: invalid userinfo");
        }
      }
      host = auth;
    } else {
      path = rest;
    }
    // Decoding waits until the path has been split off, so an encoded slash (%2F) cannot end the
    // authority.
    auto p = Unescape(path);
    if (!p) return Err("parse " + GoQuote(u) + ": " + p.error().What());
    path = *p;
  }
  // Removes the port and any brackets: "h:80" gives "h" and "[::1]:80" gives "::1". The bracketed
  // form is handled apart because its colons belong to the address.
  std::string hostname = host;
  if (!hostname.empty() && hostname[0] == '[') {
    size_t e = hostname.find(']');
    hostname = e == std::string::npos ? hostname.substr(1) : hostname.substr(1, e - 1);
  } else {
    size_t c = hostname.rfind(':');
    if (c != std::string::npos) hostname = hostname.substr(0, c);
  }
  std::string ui;
  if (!userinfo.empty()) {
    auto u = Unescape(userinfo);
    // A malformed escape does not fail the parse; the raw text is used and then escaped like any
    // other.
    ui = u ? *u : userinfo;
    // url.Userinfo.String() escapes the parts again
    size_t colon = ui.find(':');
    std::string user = colon == std::string::npos ? ui : ui.substr(0, colon);
    std::string out = PathEscape(user, false);
    if (colon != std::string::npos) out += ":" + PathEscape(ui.substr(colon + 1), false);
    ui = out;
  }
  // All eight keys are set, with empty strings for absent parts. URLJoin reads the same keys
  // except hostname, which is derived from host.
  m["scheme"] = Value(scheme);
  m["host"] = Value(host);
  m["hostname"] = Value(hostname);
  m["path"] = Value(path);
  m["query"] = Value(query);
  m["opaque"] = Value(opaque);
  m["fragment"] = Value(frag);
  m["userinfo"] = Value(ui);
  return Value(std::move(m));
}

// Rebuilds a URL from a map like the one URLParse returns. Missing keys and values that are not
// strings count as empty.
std::string URLJoin(const Map& d) {
  auto get = [&](const char* k) -> std::string {
    auto it = d.find(k);
    if (it == d.end() || it->second.kind() != Kind::String) return "";
    return it->second.AsString();
  };
  std::string scheme = get("scheme"), opaque = get("opaque"), host = get("host"), path = get("path"),
              query = get("query"), frag = get("fragment"), user = get("userinfo");
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An opaque part replaces userinfo, host and path altogether.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      if (!host.empty() || !path.empty() || !user.empty()) out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    // Keeps a relative path from running into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    // Without the prefix, a relative path such as "a:b" would be read back as scheme "a". A
    // missing slash gives npos, the largest value, so the comparison still holds.
    if (out.empty() && path.find(':') != std::string::npos && path.find(':') < path.find('/')) out += "./";
    out += PathEscape(path, true);
  }
  if (!query.empty()) out += "?" + query;
  // The fragment, like the path, is held decoded and must be escaped again.
  if (!frag.empty()) out += "#" + PathEscape(frag, true);
  return out;
}

}  // namespace

// Makes the file-local encoder available to other files.
std::string B64EncodeStd(std::string_view in) { return B64Encode(in); }

void AddEncodingFuncs(FuncMap& m) {
  using P = Param;
  m["b64enc"] = Fn({P::String}, [](Args& a) { return Ok(Value(B64Encode(a[0].AsString()))); });
  // A decoding failure returns the error text as an ordinary string, so the template goes on. The
  // arguments 6 and 4 are bits per character and characters per quantum; base32 uses 5 and 8.
  m["b64dec"] = Fn({P::String}, [](Args& a) {
    auto r = PaddedDecode(a[0].AsString(), kB64, 6, 4, "base64");
    return Ok(Value(r ? *r : r.error().What()));
  });
  m["b32enc"] = Fn({P::String}, [](Args& a) { return Ok(Value(B32Encode(a[0].AsString()))); });
  m["b32dec"] = Fn({P::String}, [](Args& a) {
    auto r = PaddedDecode(a[0].AsString(), kB32, 5, 8, "base32");
    return Ok(Value(r ? *r : r.error().What()));
  });
  m["sha1sum"] = Fn({P::String}, [](Args& a) { return Ok(Value(Digest(EVP_sha1(), a[0].AsString()))); });
  m["sha256sum"] = Fn({P::String}, [](Args& a) { return Ok(Value(Digest(EVP_sha256(), a[0].AsString()))); });
  m["sha512sum"] = Fn({P::String}, [](Args& a) { return Ok(Value(Digest(EVP_sha512(), a[0].AsString()))); });
  // Prints Adler-32 as a decimal number. The modulus keeps both sums below 2^16, so they fit side
  // by side in 32 bits. For "a" both are 98, giving 98 * 65536 + 98 = 6422626; empty input gives
  // 1.
  m["adler32sum"] = Fn({P::String}, [](Args& a) {
    uint32_t s1 = 1, s2 = 0;
    for (unsigned char c : a[0].AsString()) {
      s1 = (s1 + c) % 65521;
      s2 = (s2 + s1) % 65521;
    }
    return Ok(Value(std::to_string((s2 << 16) | s1)));
  });
  m["uuidv4"] = Fn({}, [](Args&) { return Ok(Value(uuid::NewV4())); });
  m["randBytes"] = Fn({P::Int}, [](Args& a) -> errors::Result<Value> {
    int64_t n = a[0].AsInt();
    // Must precede the casts to size_t, which would turn a negative count into a huge one.
    if (n < 0) return Err("runtime error: makeslice: len out of range");
    if (n > static_cast<int64_t>(kMaxStringLen)) return Err("random byte count exceeds the limit");
    // The bytes and their base64 text.
    Reserve(static_cast<size_t>(n) + static_cast<size_t>(n) / 3 * 4 + 4);
    return Value(B64Encode(RandomBytes(static_cast<size_t>(n))));
  });
  m["urlParse"] = Fn({P::String}, [](Args& a) -> errors::Result<Value> {
    auto r = URLParse(a[0].AsString());
    if (!r) return Err("unable to parse url: " + r.error().What());
    return r;
  });
  m["urlJoin"] = Fn({P::Map}, [](Args& a) { return Ok(Value(URLJoin(a[0].AsMap()))); });
}

}  // namespace vexo::texttemplate::internal
