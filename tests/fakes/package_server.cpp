/*
 * Serves generated package files over HTTP or HTTPS, with scripted redirects, error statuses,
 * false HEAD lengths and stalls in mid-download. Content is computed from the byte position, so no
 * file is stored and ContentSHA256 can give the expected digest of any size. Serve copies the
 * package under mu_ and sends without the lock, while ReleaseStalls and Stop wake stalled
 * downloads through a counter.
 */
#include "tests/fakes/package_server.h"

#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "tests/fakes/encoding.h"

namespace vexo::fakes {

namespace {

// Byte i of every generated package; a prime period keeps chunk boundaries from
// lining up with the pattern.
void Fill(char* buf, uint64_t offset, size_t n) {
  // Depends on the absolute offset alone, so chunks of different sizes add up to the same content;
  // byte 251 is 0 again.
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((offset + i) % 251);
}

}  // namespace

PackageServer::PackageServer() : PackageServer(Options{}) {}
PackageServer::PackageServer(Options opts) : opts_(std::move(opts)) {}
PackageServer::~PackageServer() { Stop(); }

errors::Result<void> PackageServer::Start() {
  http::ServerOptions so;
  so.addr = opts_.addr;
  so.handler = [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); };
  if (opts_.pki) {
    so.cert_file = opts_.pki->ServerCertFile();
    so.key_file = opts_.pki->ServerKeyFile();
  }
  return server_.Start(std::move(so));
}

void PackageServer::Stop() {
  // Comes first so that stalled handlers leave their wait before the server stops, instead of
  // holding on for up to 30 seconds.
  ReleaseStalls();
  server_.Stop();
}

std::string PackageServer::URL() const { return std::string(opts_.pki ? "https://" : "http://") + server_.Addr(); }

void PackageServer::Add(const std::string& path, Package p) {
  std::lock_guard lk(mu_);
  packages_[path] = std::move(p);
}

void PackageServer::ReleaseStalls() {
  {
    std::lock_guard lk(mu_);
    // A counter rather than a flag: it frees the downloads under way, while a later request notes
    // the new value and can stall again.
    ++released_;
  }
  cv_.notify_all();
}

uint64_t PackageServer::BytesSent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::string PackageServer::Content(uint64_t size) {
  std::string s(size, '\0');
  Fill(s.data(), 0, size);
  return s;
}

std::string PackageServer::ContentSHA256(uint64_t size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  for (uint64_t off = 0; off < size;) {
    // The last chunk is cut to what remains: 100000 bytes are hashed as 65536 and then 34464.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    Fill(buf.data(), off, n);
    EVP_DigestUpdate(md, buf.data(), n);
    off += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

void PackageServer::Serve(http::ResponseWriter& w, http::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.url.path;
  rec.raw_query = req.url.raw_query;
  rec.header = req.header;
  rec.remote_addr = req.remote_addr;

  std::unique_lock lk(mu_);
  auto it = packages_.find(req.url.path);
  if (it == packages_.end() || (req.method != "GET" && req.method != "HEAD")) {
    lk.unlock();
    rec.status = it == packages_.end() ? 404 : 405;
    log_.Add(rec);
    http::Error(w, rec.status == 404 ? "404 page not found" : "Method Not Allowed", rec.status);
    return;
  }
  // Working on a copy lets the lock go before sending, and a later Add for this path does not
  // change a download already running.
  Package p = it->second;
  uint64_t released_at_start = released_;
  lk.unlock();

  if (!p.redirect_to.empty()) {
    rec.status = 302;
    log_.Add(rec);
    w.Headers().Set("Location", p.redirect_to);
    w.WriteHeader(302);
    return;
  }
  if (p.status != 200) {
    rec.status = p.status;
    log_.Add(rec);
    http::Error(w, "package unavailable", p.status);
    return;
  }
  rec.status = 200;
  log_.Add(rec);
  w.Headers().Set("Content-Type", "application/octet-stream");
  if (req.method == "HEAD") {
    // Without head_length the true size is given; an empty one leaves the header out, and other
    // text is sent as it stands, even if GET then delivers a different size.
    std::string length = p.head_length ? *p.head_length : std::to_string(p.size);
    if (!length.empty()) w.Headers().Set("Content-Length", length);
    w.WriteHeader(200);
    return;
  }
  w.Headers().Set("Content-Length", std::to_string(p.size));
  w.WriteHeader(200);
  std::vector<char> buf(32 * 1024);
  for (uint64_t off = 0; off < p.size;) {
    if (off >= p.stall_after) {
      // Hold the connection open without sending, until told or the client leaves.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::unique_lock wait(mu_);
      while (released_ == released_at_start && !req.ctx.Done() && std::chrono::steady_clock::now() < deadline) {
        cv_.wait_for(wait, std::chrono::milliseconds(20));
      }
      return;
    }
    // Stops the chunk exactly at the stall point. With size 100000 and stall_after 40000, chunks
    // of 32768 and 7232 go out and then the wait above begins; a stall_after at or beyond the size
    // never stalls.
    uint64_t limit = std::min(p.size, p.stall_after);
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - off));
    Fill(buf.data(), off, n);
    if (!w.Write(std::string_view(buf.data(), n))) return;
    off += n;
    // Locked only after the write, so a slow client does not block other requests, and bytes of a
    // failed write are not counted.
    std::lock_guard add(mu_);
    sent_ += n;
  }
}

}  // namespace vexo::fakes
