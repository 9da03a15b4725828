// The log-file route with a hostile request: the target, Range, If-Range,
// If-Modified-Since, Accept-Encoding and the method come from the input, one per
// line, and the request is answered on a direct connection and through the
// tunnel over a small log root (plain and compressed files, a name in other
// case, an empty file, a link out of the root). Nothing outside the root may be
// served, and an answer's length and byte range must match the body it carries.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/http/http.h"
#include "src/controller/log_files.h"
#include "src/logger/logger.h"

namespace {

using namespace vexo;

constexpr std::string_view kSecret = "outside the log root";
const std::string kPlain = "first line\nsecond line\n" + std::string(300, 'x') + "\nlast\n";

class Writer : public http::ResponseWriter, public http::FullWriter {
 public:
  http::Header& Headers() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  vexo::errors::Result<size_t> Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
    return d.size();
  }
  vexo::errors::Result<size_t> FullWrite(int s, std::string_view d) override {
    if (status == 0) status = s;
    body.append(d);
    full = true;
    return d.size();
  }
  http::Header header;
  int status = 0;
  std::string body;
  bool full = false;
};

// A plain writer: the direct connection's answer.
class Direct : public http::ResponseWriter {
 public:
  explicit Direct(Writer& w) : w_(w) {}
  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int s) override { w_.WriteHeader(s); }
  vexo::errors::Result<size_t> Write(std::string_view d) override { return w_.Write(d); }

 private:
  Writer& w_;
};

const std::string& Root() {
  static const std::string root = [] {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/log-files-fuzz-XXXXXX";
    const std::string base = ::mkdtemp(tmpl);
    const std::string r = base + "/velmora";
    fs::create_directories(r + "/x/logs/old");
    fs::create_directories(r + "/y/logs");
    fs::create_directories(r + "/z");
    auto write = [](const std::string& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; };
    write(r + "/x/logs/a.log", kPlain);
    write(r + "/x/logs/Mixed.TXT", "mixed case\n");
    write(r + "/x/logs/empty.log", "");
    write(r + "/x/logs/bin", std::string("\x1f\x8b\x08\x00rest", 8));
    // "compressed log text\n", gzip-compressed.
    write(r + "/x/logs/b.log.gz",
          std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\xc8"
                      "\xc9\x4f\x57\x28\x49\xad\x28\xe1\x02\x00\x88\x59\x0b\x4e\x14\x00\x00\x00",
                      40));
    write(r + "/x/logs/old/c.log", "old");
    write(base + "/secret.txt", kSecret);
    fs::create_symlink(base + "/secret.txt", r + "/y/logs/out.log");
    fs::create_symlink(r + "/x/logs/a.log", r + "/y/logs/in.log");
    // Leave nothing behind after the run.
    static const std::string keep = base;
    std::atexit([] { std::filesystem::remove_all(keep); });
    // The lines are still written (with the hostile names in them), to nowhere.
    if (auto quiet = vexo::logger::New(vexo::logger::Config{}, [](std::string_view) {})) {
      (void)vexo::logger::ReplaceGlobal(*quiet);
    }
    return r;
  }();
  return root;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "log file answer: %s\n", what);
  __builtin_trap();
}

void Check(const Writer& w, bool direct, const std::string& method) {
  if (w.body.find(kSecret) != std::string::npos) Fail("a file outside the root was served");
  if (!direct || (w.status != 200 && w.status != 206) || method == "HEAD") return;
  const std::string length = w.header.Get("Content-Length");
  if (length.empty()) return;  // compressed on the fly: streamed without a length
  if (length != std::to_string(w.body.size())) Fail("Content-Length differs from the body");
  if (w.status != 206) return;
  // "bytes <first>-<last>/<size>"
  const std::string range = w.header.Get("Content-Range");
  unsigned long long first = 0, last = 0, size = 0;
  if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) != 3) Fail("bad Content-Range");
  if (last < first || last >= size || last - first + 1 != w.body.size()) Fail("Content-Range differs from the body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = Root();
  std::vector<std::string> parts;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (parts.size() < 5) {
    const size_t nl = in.find('\n');
    parts.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) {
      in = {};
      break;
    }
    in.remove_prefix(nl + 1);
  }
  parts.resize(6);
  parts[5] = std::string(in);
  http::Request req;
  req.path_vars["target"] = parts[0];
  if (!parts[1].empty()) req.header.Set("Range", parts[1]);
  if (!parts[2].empty()) req.header.Set("If-Modified-Since", parts[2]);
  if (!parts[3].empty()) req.header.Set("Accept-Encoding", parts[3]);
  if (!parts[4].empty()) req.header.Set("If-Range", parts[4]);
  req.method = parts[5].empty() ? "GET" : parts[5];
  controller::LogFileOptions opts;
  opts.Root = root;
  opts.MaxTunnelAnswer = 4096;
  {
    Writer w;
    Direct d(w);
    controller::getLogFile(d, req, opts);
    Check(w, true, req.method);
  }
  {
    Writer w;
    controller::getLogFile(w, req, opts);
    Check(w, false, req.method);
  }
  return 0;
}
