// A client of the camera's event WebSocket ("vapix/ws-data-stream?sources=events"):
// subscribes to one topic, optionally narrowed by a content filter, and hands
// every event notification to a handler. It keeps itself connected: after any
// failure it waits its reconnect interval and starts over, until Stop or the end
// of its context. A connection that goes quiet is proven alive with pings: when
// neither a message nor a pong has come for the stall time-out (a camera that
// hangs mid-message with its socket open), the read fails, the connection is
// dropped and the stream starts over as after a close.
//
// No thread is held while it waits: the session-token request and the dial run
// as one job on the worker pool, the filter exchange and every read are
// asynchronous on the I/O runtime, and the pause before a new attempt is a
// runtime timer. The handler therefore runs on a runtime thread, one event at a
// time in arrival order; it must not block (the services only record and signal).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"
#include "lib/platform/runtime/runtime.h"
#include "lib/platform/task/pool.h"
#include "src/interface/devicerequester/devicerequester.h"

namespace vexo::axis {

inline constexpr const char* NetworkAddressAddedTopic = "tns1:Device/tnsaxis:Network/AddressAdded";

struct EventMessage {
  std::map<std::string, std::string> Source;  // "source"
  std::map<std::string, std::string> Key;     // "key"
  std::map<std::string, std::string> Data;    // "data"
};

struct EventNotification {
  int64_t Timestamp = 0;  // "timestamp"
  std::string Topic;      // "topic"
  EventMessage Message;   // "message"
};

// Every message after the filter answer.
struct EventResponse {
  std::string APIVersion;  // "apiVersion"
  std::string Method;      // "method"
  EventNotification Notification;  // "params"."notification"
};

// Decodes one message. Members may be absent or null (null as a whole is an empty
// message); a member of the wrong type (a non-string value in "source", "key" or
// "data", a timestamp that is not a 64-bit integer) fails, as does anything that
// is neither a JSON object nor null.
Result<EventResponse> ParseEventResponse(std::string_view bytes);

// The new address of an address notification: "address" of its data.
Result<std::string> ExtractIPAddressFromEvent(const EventNotification* n);

using EventHandler = std::function<void(const EventNotification&)>;

// One open event connection as the stream uses it.
class WSConnection {
 public:
  virtual ~WSConnection() = default;
  // Ends the connection at once; a pending read fails. Safe from any thread.
  virtual void Close() = 0;
  // Both call back on a runtime thread; one read at a time.
  virtual void ReadMessageAsync(std::function<void(Result<std::string>)> cb) = 0;
  virtual void WriteTextAsync(std::string text, std::function<void(Result<void>)> cb) = 0;
  // A ping (cb may be empty); the peer answers with a pong.
  virtual void WritePingAsync(std::function<void(Result<void>)> cb) = 0;
  // Called on a runtime thread for every pong; it must not block.
  virtual void SetPongHandler(std::function<void()> fn) = 0;
  // A read still waiting at t fails and ends the connection; a later call moves it.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point t) = 0;
};

class WSDialer {
 public:
  virtual ~WSDialer() = default;
  // Blocking; bounded by ctx and the dialer's handshake time-out.
  virtual Result<std::unique_ptr<WSConnection>> Dial(const Context& ctx, const std::string& url) = 0;
};

// The platform WebSocket client.
class RealWSDialer : public WSDialer {
 public:
  RealWSDialer(std::chrono::nanoseconds handshakeTimeout, std::shared_ptr<runtime::Runtime> rt,
               uint64_t readLimit);
  Result<std::unique_ptr<WSConnection>> Dial(const Context& ctx, const std::string& url) override;

 private:
  std::chrono::nanoseconds handshakeTimeout_;
  std::shared_ptr<runtime::Runtime> rt_;
  uint64_t readLimit_;
};

struct EventStreamConfig {
  std::shared_ptr<devicerequester::Requester> DeviceRequester;
  bool TLSEnabled = false;
  std::chrono::nanoseconds ReconnectInterval = std::chrono::seconds(5);
  // Longest quiet (no message, no pong) before the connection counts as stalled;
  // a ping goes out every third of it.
  std::chrono::nanoseconds StallTimeout = std::chrono::seconds(60);
  std::string EventTopic = NetworkAddressAddedTopic;
  std::string EventContentFilter;

  // The stream address without the session token; "" when the requester's base
  // address does not parse.
  std::string GetURL() const;
};

using Option = std::function<void(EventStreamConfig&)>;
Option WithDeviceRequester(std::shared_ptr<devicerequester::Requester> r);
Option WithTLS(bool on);
Option WithReconnectInterval(std::chrono::nanoseconds d);
Option WithStallTimeout(std::chrono::nanoseconds d);
Option WithEventTopic(std::string topic);
Option WithEventContentFilter(std::string filter);

// Largest event message taken; a bigger one ends the connection (and the stream
// reconnects). Notifications are a few hundred bytes.
inline constexpr uint64_t MaxEventMessageBytes = 1 << 20;

// Where the stream's work runs; empty members mean the process's own.
struct Runner {
  std::shared_ptr<runtime::Runtime> runtime{};
  std::shared_ptr<task::Pool> pool{};
  std::shared_ptr<WSDialer> dialer;  // a RealWSDialer with a 10-second handshake time-out
};

class EventStream {
 public:
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void SetEventHandler(EventHandler h);
  // Fails with "event stream is already running" or "no event handler set".
  Result<void> Start();
  // Ends the stream: its context ends, the connection closes. Not restartable.
  void Stop();

  const EventStreamConfig& Config() const;

  struct State;

 private:
  friend std::shared_ptr<EventStream> NewEventStream(const Context&, std::vector<Option>, Runner);
  explicit EventStream(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

std::shared_ptr<EventStream> NewEventStream(const Context& parent, std::vector<Option> opts, Runner runner = {});

}  // namespace vexo::axis
