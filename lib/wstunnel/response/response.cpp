/*
 * Turns a handler's answer into one tunnel frame and passes it on. Write, WriteHeader and
 * FullWrite each call WireFormat with the stored request header and the writer's own headers, then
 * move the frame into the reply callback. WireFormat puts the length and the JSON header first; a
 * data frame goes on with a serialized HTTP response, other types with a fixed status body. The
 * program name is shared by the process behind a mutex, and the date text is cached per thread.
 */
#include "lib/wstunnel/response/response.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <string_view>
#include <mutex>

#include "lib/platform/format/format.h"
#include "lib/platform/gojson/gojson.h"
#include "lib/platform/httpwire/httpwire.h"

namespace vexo::response {

namespace {

std::mutex g_name_mu;
std::string g_program_name = "vexo";

// filepath.Base
std::string BaseName(std::string_view p) {
  // Trailing slashes go before the last part is cut out: "./bin/" becomes "./bin" and then "bin".
  // The loop stops at one character, so a path of slashes alone ends as "/".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// "Mon, 02 Jan 2006 15:04:05 UTC"
std::string HTTPDateUTC(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The current second's date text, formatted once a second on each thread.
const std::string& HTTPDateNow() {
  // Each thread has its own copy, so no lock is needed. The returned reference is good until this
  // thread's next call, which may rewrite the text; SetWhenEmpty copies it before that.
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    text = HTTPDateUTC(now);
    cached = now;
  }
  return text;
}

// The first value of key: nullptr when there is none.
const std::string* FirstValue(const http::Header& h, std::string_view key) {
  for (const auto& [k, v] : h.Entries()) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++) {
      // tolower takes an unsigned char value or EOF, so a byte above 0x7f, negative where char is
      // signed, has to be cast first.
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &v;
  }
  return nullptr;
}

// Sets key to value when its first value is missing or empty; a missing key is
// added without looking again for what is not there.
template <class Value>
void SetWhenEmpty(http::Header& h, std::string_view key, Value&& value) {
  const std::string* first = FirstValue(h, key);
  if (!first) {
    h.Add(key, std::string(std::forward<Value>(value)));
  } else if (first->empty()) {
    h.Set(key, std::string(std::forward<Value>(value)));
  }
}

void AddRequiredHeaders(http::Header& h) {
  SetWhenEmpty(h, "Date", HTTPDateNow());
  SetWhenEmpty(h, "Server", ProgramName());
  SetWhenEmpty(h, "Connection", std::string_view("Keep-Alive"));
}

}  // namespace

void SetProgramName(std::string_view argv0) {
  std::lock_guard l(g_name_mu);
  g_program_name = BaseName(argv0);
}

std::string ProgramName() {
  std::lock_guard l(g_name_mu);
  return g_program_name;
}

namespace {

// True when a JSON string of these bytes is the bytes in quotes.
bool PlainJSONText(std::string_view s) {
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == ' ';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

Result<std::string> WireFormat(const request::Header& req, int status, http::Header& header, std::string_view body) {
  using namespace std::string_view_literals;
  const bool data = req.Type == "data";
  std::string frame;
  frame.reserve(64 + req.Type.size() + (data ? body.size() + 256 : kLegacyFailed.size()));
  // Two bytes of length, then the JSON header as gojson::Marshal writes
  // {"id":..,"msg":..}, then the answer, all written straight into the frame.
  frame.append("\0\0{\"id\":"sv);
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code is dropped.
  char id[24];
  const auto [id_end, id_ec] = std::to_chars(id, id + sizeof id, req.ID);
  (void)id_ec;
  frame.append(id, id_end);
  frame.append(",\"msg\":"sv);
  if (PlainJSONText(req.Type)) {
    frame.push_back('"');
    frame.append(req.Type);
    frame.push_back('"');
  } else {
    frame.append(gojson::QuoteString(req.Type));
  }
  frame.push_back('}');
  // The two length bytes are not counted: with {"id":42,"msg":"data"} the frame is 24 bytes so
  // far, js is 22 and the length bytes become 0x00 0x16. More than 0xffff does not fit in two
  // bytes, so it fails before they are set.
  const size_t js = frame.size() - 2;
  if (js > 0xffff) return errors::Fail(Error::New("failed to marshal websocket header"));
  frame[0] = static_cast<char>((js >> 8) & 0xff);
  frame[1] = static_cast<char>(js & 0xff);
  if (data) {
    AddRequiredHeaders(header);
    if (auto p = httpwire::AppendResponse(frame, status, header, body); !p) {
      return errors::Fail(Error::New(Sprintf("failed to write response body: %v", p.error())));
    }
  } else {
    frame.append((status == 200 || status == 201) ? kLegacyOK : kLegacyFailed);
  }
  return frame;
}

// A null logger falls back to the default one, so WriteHeader can log without a check.
WSSResponseWriter::WSSResponseWriter(request::Header requestID, ReplyCallback replyCallback, Context ctx,
                                     logging::LoggerPtr log)
    : requestID_(std::move(requestID)),
      replyCallback_(std::move(replyCallback)),
      ctx_(std::move(ctx)),
      log_(log ? std::move(log) : logging::Default()) {
  // Room for a handler's few lines and the required ones, taken once.
  httpHeaders_.Reserve(8);
}

// The status is 200 even after a WriteHeader call, because the writer keeps no status between
// calls.
Result<size_t> WSSResponseWriter::Write(std::string_view data) {
  auto frame = WireFormat(requestID_, 200, httpHeaders_, data);
  if (!frame) return errors::Fail(Errorf("failed to marshal resposne %v", frame.error()));
  auto sent = replyCallback_(ctx_, std::move(*frame));
  if (!sent) return errors::Fail(Errorf("failed to send response to websocket writer routing %w", sent.error()));
  return data.size();
}

void WSSResponseWriter::WriteHeader(int status) {
  auto frame = WireFormat(requestID_, status, httpHeaders_, {});
  if (!frame) {
    log_->Error("failed to create wire format response", {logging::Err(frame.error())});
    return;
  }
  auto sent = replyCallback_(ctx_, std::move(*frame));
  if (!sent) log_->Error("failed to send wire format response", {logging::Err(sent.error())});
}

Result<size_t> WSSResponseWriter::FullWrite(int status, std::string_view body) {
  auto frame = WireFormat(requestID_, status, httpHeaders_, body);
  if (!frame) return errors::Fail(Errorf("failed to marshal response %v", frame.error()));
  // Taken before the frame is moved into the callback, after which its size can no longer be
  // relied on.
  size_t n = frame->size();
  auto sent = replyCallback_(ctx_, std::move(*frame));
  if (!sent) return errors::Fail(Errorf("failed to send response to websocket writer routing %w", sent.error()));
  return n;
}

Result<WSSResponseWriter*> Convert(http::ResponseWriter& w) {
  // The cast gives null for a writer of another class. On success the pointer is to w itself, so
  // it is good only as long as w is.
  auto* t = dynamic_cast<WSSResponseWriter*>(&w);
  if (!t) return errors::Fail(Error::New("not of WSSResponseWriter type"));
  return t;
}

}  // namespace vexo::response
