#include "src/infrastructure/packagehost/packagehost.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "lib/platform/format/duration.h"
#include "lib/platform/format/format.h"
#include "src/infrastructure/utils/bytes.h"
#include "src/logger/logger.h"

namespace vexo::packagehost {

namespace {

constexpr int kMaxRedirects = 10;

// A redirect's own body is read into memory, never the package's.
constexpr uint64_t kMaxRedirectBody = 64 * 1024;

errors::Result<http::URL> CheckAddressWith(bool allowInsecure, const std::string& address) {
  auto parsed = http::URL::Parse(address);
  if (!parsed) return errors::Fail(Errorf("failed to parse PullAddress '%v': %w", address, parsed.error()));
  bool allowed = parsed->scheme == "https" || (allowInsecure && parsed->scheme == "http");
  if (!allowed || parsed->host.empty()) {
    return errors::Fail(Errorf("refusing PullAddress '%v': packages are only downloaded over https", address));
  }
  return parsed;
}

// Holds every hop, the first and each redirect, to the address rule before it
// goes out.
class AddressRule : public http::RoundTripper {
 public:
  AddressRule(bool allowInsecure, std::shared_ptr<http::RoundTripper> next)
      : allowInsecure_(allowInsecure), next_(std::move(next)) {}
  errors::Result<http::Response> RoundTrip(http::Request& req) override {
    if (auto ok = CheckAddressWith(allowInsecure_, req.url.String()); !ok) return errors::Fail(ok.error());
    return next_->RoundTrip(req);
  }

 private:
  const bool allowInsecure_;
  const std::shared_ptr<http::RoundTripper> next_;
};

http::ClientOptions ClientOptionsOf(const Options& o) {
  http::TransportOptions t;
  t.connect_timeout = o.ConnectTimeout;
  t.response_header_timeout = o.ResponseHeaderTimeout;
  t.tls.insecure_skip_verify = o.AllowInsecure;
  http::ClientOptions c;
  c.timeout = o.Limit;
  c.transport = std::make_shared<AddressRule>(o.AllowInsecure, std::make_shared<http::Transport>(t));
  c.max_redirects = kMaxRedirects;
  c.max_body_bytes = kMaxRedirectBody;
  return c;
}

// Watches a download's body from its own thread. Once armed (the answer's header
// has arrived) each pause between chunks may last `stall`; a longer one is logged
// and cancels the download's context, which closes the connection so that the
// pending read fails. Progress is called by the downloading thread; `mu_` guards
// every field.
class StallWatchdog {
 public:
  StallWatchdog(std::chrono::milliseconds stall, context::CancelFunc cancel)
      : stall_(stall), cancel_(std::move(cancel)), thread_([this] { Run(); }) {}

  ~StallWatchdog() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // The header has arrived, or body data: the next pause starts now.
  void Progress() {
    {
      std::lock_guard lk(mu_);
      ++seq_;
      armed_ = true;
    }
    cv_.notify_all();
  }

  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop_ || armed_; });
    uint64_t seen = seq_;
    auto deadline = std::chrono::steady_clock::now() + stall_;
    while (!stop_) {
      if (cv_.wait_until(lk, deadline, [&] { return stop_ || seq_ != seen; })) {
        if (stop_) return;
        seen = seq_;
        deadline = std::chrono::steady_clock::now() + stall_;
        continue;
      }
      fired_ = true;
      lk.unlock();
      logger::Error("download timeout, no data received",
                    {logger::Duration("timeout", std::chrono::duration_cast<std::chrono::nanoseconds>(stall_))});
      cancel_();
      return;
    }
  }

  const std::chrono::milliseconds stall_;
  context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  bool armed_ = false;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Bounds at work on one answer.
class PackageBound {
 public:
  explicit PackageBound(const Bounds& b) : b_(b) {}

  // Decides from the answer's announced length (-1 when none), before any body.
  errors::Result<void> Start(int64_t announced) {
    std::optional<uint64_t> length = b_.headLength;
    if (announced >= 0) {
      const auto get_length = static_cast<uint64_t>(announced);
      if (length && *length != get_length) {
        return errors::Fail(
            errors::Error::New(Sprintf("the answer announces %d bytes, HEAD announced %d", get_length, *length)));
      }
      length = get_length;
    }
    if (!b_.card && !length) {
      return errors::Fail(
          Errorf("the answer announces no length and the card's free space is unknown: %w", b_.card.error()));
    }
    const uint64_t room = b_.card ? (b_.card->BytesAvailable > b_.reserve ? b_.card->BytesAvailable - b_.reserve : 0)
                                  : std::numeric_limits<uint64_t>::max();
    if (length && *length > room) {
      return errors::Fail(errors::Error::New(
          Sprintf("a package of %v does not fit on the card: %s", utils::BytesToString(*length), Room())));
    }
    exact_ = length.has_value();
    limit_ = length ? *length : room;
    started_ = true;
    return errors::Ok();
  }

  // Whether the answer's header was taken: what fails from then on is the body.
  bool Started() const { return started_; }

  // Takes n more bytes, before they are handed on.
  errors::Result<void> Take(size_t n) {
    if (n > limit_ - written_) {
      if (exact_) {
        return errors::Fail(errors::Error::New(Sprintf("the package is longer than the %d bytes announced", limit_)));
      }
      return errors::Fail(errors::Error::New("the package does not fit on the card: " + Room()));
    }
    written_ += n;
    return errors::Ok();
  }

  // At the end of the body: an announced length must have been reached.
  errors::Result<void> Finish() const {
    if (exact_ && written_ != limit_) {
      return errors::Fail(
          errors::Error::New(Sprintf("the package ended after %d of the %d bytes announced", written_, limit_)));
    }
    return errors::Ok();
  }

 private:
  std::string Room() const {
    return Sprintf("%v free, %v kept free", utils::BytesToString(b_.card->BytesAvailable),
                   utils::BytesToString(b_.reserve));
  }

  const Bounds& b_;
  bool started_ = false;
  bool exact_ = false;
  uint64_t limit_ = 0;
  uint64_t written_ = 0;
};

// One GET of a package: the answer's header judged, its body bounded and handed
// on under the stall watchdog, and the outcome worded as the download words it.
class Transfer {
 public:
  Transfer(const Bounds& bounds, const Sink& sink, std::chrono::milliseconds stall, context::CancelFunc cancel)
      : bound_(bounds), sink_(sink), stall_(stall), watchdog_(stall, std::move(cancel)) {}

  // Whatever an error answer carries is not the package: it is not read.
  errors::Result<void> Header(const http::Response& head) {
    if (head.status_code != 200) {
      badStatus_ = head.status;
      return errors::Fail(errors::Error::New("bad status: " + badStatus_));
    }
    if (auto started = bound_.Start(head.content_length); !started) {
      copyErr_ = started.error();
      return errors::Fail(copyErr_);
    }
    watchdog_.Progress();
    return errors::Ok();
  }

  errors::Result<void> Body(std::string_view chunk) {
    watchdog_.Progress();
    auto taken = bound_.Take(chunk.size());
    if (taken) taken = sink_(chunk);
    if (!taken) {
      copyErr_ = taken.error();
      return errors::Fail(copyErr_);
    }
    return errors::Ok();
  }

  errors::Result<void> Outcome(const errors::Result<http::Response>& resp) const {
    if (!badStatus_.empty()) return errors::Fail(Errorf("bad status: %s", badStatus_));
    if (copyErr_) return errors::Fail(Errorf("failed to copy file data to disk: %w", copyErr_));
    if (!resp) {
      errors::Error cause = resp.error();
      if (watchdog_.Fired()) {
        cause = errors::Error::Wrap("no data received for " + format::DurationString(stall_) + ": " + cause.What(),
                                    cause);
      }
      // Once the header is in, what fails is the copy of the body.
      if (cause.As<http::WhileReadingBody>() || watchdog_.Fired() || bound_.Started()) {
        return errors::Fail(Errorf("failed to copy file data to disk: %w", cause));
      }
      return errors::Fail(Errorf("failed to perform request: %w", cause));
    }
    // A redirect answer without a Location, or past the last hop the client follows.
    if (resp->status_code != 200) return errors::Fail(Errorf("bad status: %s", resp->status));
    if (auto done = bound_.Finish(); !done) {
      return errors::Fail(Errorf("failed to copy file data to disk: %w", done.error()));
    }
    return errors::Ok();
  }

 private:
  PackageBound bound_;
  const Sink& sink_;
  const std::chrono::milliseconds stall_;
  StallWatchdog watchdog_;
  errors::Error copyErr_;  // why the body was refused or could not be taken
  std::string badStatus_;
};

}  // namespace

Client::Client(Options o) : o_(std::move(o)), client_(ClientOptionsOf(o_)) {}

errors::Result<http::URL> Client::CheckAddress(const std::string& address) const {
  return CheckAddressWith(o_.AllowInsecure, address);
}

errors::Result<void> Client::Fetch(const Context& ctx, const std::string& url, const Bounds& bounds,
                                   const Sink& sink) {
  auto [wctx, cancel] = context::WithCancel(ctx);
  auto result = [&]() -> errors::Result<void> {
    auto req = http::NewRequest(wctx, "GET", url);
    if (!req) return errors::Fail(Errorf("failed to created request: %w", req.error()));
    Transfer t(bounds, sink, o_.StallTimeout, cancel);
    req->on_header = [&t](const http::Response& head) { return t.Header(head); };
    req->body_sink = [&t](std::string_view chunk) { return t.Body(chunk); };
    return t.Outcome(client_.Do(*req));
  }();
  cancel();
  return result;
}

}  // namespace vexo::packagehost
