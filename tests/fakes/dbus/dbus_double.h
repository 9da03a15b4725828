// A private D-Bus bus for tests: a dbus-daemon of its own (on a socket in a
// temporary directory) and a fake of the camera's HTTP configuration service that
// answers "GetCredentials" of its service-account interface with a scripted text,
// a scripted error or no reply at all. Point DBUS_SYSTEM_BUS_ADDRESS at Address()
// to make the code under test use it as the system bus.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/errors/error.h"

struct sd_bus;

namespace vexo::fakes {

class DbusDouble {
 public:
  struct Options {
    // Whether the fake service takes its name on the bus; without it the bus
    // answers every call with "service unknown".
    bool serve = true;
  };
  // How the fake answers "GetCredentials".
  enum class Mode { Reply, Error, Silent };

  DbusDouble();
  explicit DbusDouble(Options opts);
  ~DbusDouble();

  // Starts the daemon and, when serving, the fake service (bounded waits).
  errors::Result<void> Start();
  void Stop();
  // "unix:path=/tmp/vexo-dbus-XXXXXX/bus"
  std::string Address() const { return address_; }

  void SetReply(std::string text);
  void SetError(std::string name, std::string message);
  void SetSilent();  // never answers: the caller's own time-out must end the wait

  // The account names asked for, in order.
  std::vector<std::string> Calls() const;

 // What the fake answers one call with; records the call (used by its handler).
  struct Script {
    Mode mode;
    std::string reply, error_name, error_message;
  };
  Script Record(const std::string& account);
  // Keeps a call unanswered until Stop (service thread only).
  void Hold(void* message);

 private:
  void ServeLoop();

  Options opts_;
  std::string dir_;
  std::string address_;
  pid_t daemon_pid_ = -1;
  sd_bus* bus_ = nullptr;
  int stop_fd_ = -1;
  std::thread service_;
  std::vector<void*> held_;  // sd_bus_message* of unanswered calls

  mutable std::mutex mu_;
  Mode mode_ = Mode::Reply;
  std::string reply_;
  std::string error_name_, error_message_;
  std::vector<std::string> calls_;
};

}  // namespace vexo::fakes
