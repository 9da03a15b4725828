// A small client of the D-Bus system bus, spoken directly over its Unix socket:
// open the bus and call a method that takes text arguments and answers one text. The call honours its
// Context: it ends with the context's error when the context is cancelled or its
// deadline passes, whatever the bus does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/context/context.h"
#include "lib/platform/errors/error.h"

namespace vexo::dbus {

// Where a method lives.
struct Method {
  std::string_view service;    // "com.example.Service1"
  std::string_view object;     // "/com/example/Service1/Thing"
  std::string_view interface;  // "com.example.Service1.Thing"
  std::string_view name;       // "GetThing"
};

// One bus connection. Calls are serialised on it; it may be shared by tasks.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The system bus; DBUS_SYSTEM_BUS_ADDRESS chooses another address (tests run a
  // private bus that way).
  static errors::Result<std::shared_ptr<Connection>> OpenSystem();
  // A bus at an explicit address ("unix:path=/run/x"), as a client of a bus daemon.
  static errors::Result<std::shared_ptr<Connection>> Open(const std::string& address);

  // Calls `method` with the text arguments and reads the single text of its reply.
  // An error reply gives "<error name>: <error message>"; the reply's text is the
  // caller's to keep private (it may be a credential).
  errors::Result<std::string> CallForString(const Context& ctx, const Method& method,
                                            const std::vector<std::string>& args);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
  uint32_t serial_ = 0;
  // Bytes read and not yet taken as a message. Messages other than the reply
  // awaited (signals, late replies to calls given up) are dropped.
  std::string in_;
  errors::Error broken_;  // set once the stream can no longer be trusted
};

// The reader of the messages the bus sends, apart for its fuzz target.
namespace detail {

struct Message {
  uint8_t type = 0;
  uint32_t reply_serial = 0;
  std::string error_name;
  std::string signature;
  std::string first_text;  // the body's first value when it is a string
};

// A message's length once its fixed header is in (the first 16 bytes); 0 when
// not yet known, an error when the header cannot be a message's.
errors::Result<size_t> MessageLength(std::string_view in);
// One whole message of the length MessageLength gave.
errors::Result<Message> ParseMessage(std::string_view message);

}  // namespace detail

}  // namespace vexo::dbus
