/*
 * Runs a private dbus-daemon in a temporary directory and, when asked to serve, a scripted service
 * on it from a background thread. Start writes the bus configuration, spawns the daemon, reads the
 * address it prints, then connects, registers the object and its name, and starts the loop. The
 * setters and Calls share the script and the call log with the handler under mu_, while the
 * connection and the held messages belong to the loop thread until Stop has joined it. Stop
 * releases everything in reverse order: thread, messages, connection, daemon, directory.
 */
#include "tests/fakes/dbus/dbus_double.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace vexo::fakes {

namespace {

constexpr const char* kService = "com.axis.HTTPConf1";
constexpr const char* kObject = "/com/axis/HTTPConf1/VAPIXServiceAccounts1";
constexpr const char* kInterface = "com.axis.HTTPConf1.VAPIXServiceAccounts1";

// Takes both conventions: sd-bus returns negative errno values, errno and posix_spawnp give
// positive ones, so -2 and 2 produce the same text.
errors::Error Fail(const std::string& what, int r) {
  return errors::Error::New(what + ": " + std::strerror(r < 0 ? -r : r));
}

// Reads one line from fd within the limit.
errors::Result<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tl::unexpected(errors::Error::New("dbus-daemon did not print its address"));
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // A time-out or an interrupting signal goes back to the deadline check, so the limit holds
    // however often poll returns early.
    if (n <= 0) continue;
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got <= 0) return tl::unexpected(errors::Error::New("dbus-daemon ended before printing its address"));
    if (c == '\n') return line;
    line += c;
  }
}

int OnGetCredentials(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<DbusDouble*>(userdata);
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  // Logging the call and copying the script happen in one locked step, so a setter running at the
  // same time changes the whole answer or nothing of it.
  DbusDouble::Script s = self->Record(name ? name : "");
  switch (s.mode) {
    case DbusDouble::Mode::Reply:
      return sd_bus_reply_method_return(m, "s", s.reply.c_str());
    case DbusDouble::Mode::Error:
      // The error is filled in and a negative value returned, which makes sd-bus send it as the
      // reply.
      return sd_bus_error_set(err, s.error_name.c_str(), s.error_message.c_str());
    case DbusDouble::Mode::Silent:
      // Handled, but never answered: the caller waits until its own time-out.
      self->Hold(m);
      // A positive result tells sd-bus the message is dealt with, so it sends no reply of its own.
      return 1;
  }
  return 0;
}

}  // namespace

DbusDouble::DbusDouble() : DbusDouble(Options{}) {}
DbusDouble::DbusDouble(Options opts) : opts_(opts) {}
DbusDouble::~DbusDouble() { Stop(); }

// A failure returns at once and leaves what already exists (directory, daemon, connection) to
// Stop, which tests each one before releasing it.
errors::Result<void> DbusDouble::Start() {
  char tmpl[] = "/tmp/vexo-dbus-XXXXXX";
  if (!mkdtemp(tmpl)) return tl::unexpected(Fail("mkdtemp", errno));
  dir_ = tmpl;
  const std::string conf = dir_ + "/bus.conf";
  {
    // The inner scope closes and flushes the file before the daemon is started to read it.
    std::ofstream f(conf);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" << dir_ << "/bus</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow user=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
    if (!f) return tl::unexpected(errors::Error::New("cannot write " + conf));
  }

  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return tl::unexpected(Fail("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added: the pipe must be copied to 3, the number
  // --print-address=3 names, before everything from 4 up is closed.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 3);  // dup2 clears close-on-exec
  // The daemon's complaints about this sandbox (fd limits) are not the test's.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of this process goes with it: Asio opens its sockets without
  // close-on-exec, and a daemon left behind by a killed double would otherwise
  // keep the double's listening ports bound.
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  std::string conf_arg = "--config-file=" + conf;
  const char* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--nopidfile", "--print-address=3", nullptr};
  // The daemon starts with no signal blocked, whatever the caller blocks for its
  // own sigwait, so that Stop's SIGTERM ends it at once.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // The error number is returned rather than set in errno. With --nofork the pid stored here is
  // the daemon itself, the one Stop signals and reaps.
  int rc = posix_spawnp(&daemon_pid_, "dbus-daemon", &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before ReadLine: while it is open, a daemon that exits
  // early causes no end of file and the read waits out its limit.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    daemon_pid_ = -1;
    return tl::unexpected(Fail("cannot start dbus-daemon", rc));
  }
  auto line = ReadLine(pipefd[0], std::chrono::seconds(10));
  close(pipefd[0]);
  if (!line) return tl::unexpected(line.error());
  address_ = *line;

  if (!opts_.serve) return {};

  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r < 0) return tl::unexpected(Fail("fake service cannot connect", r));
  // Static because sd-bus keeps a pointer to the table instead of copying it.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCredentials", "s", "s", &OnGetCredentials, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  r = sd_bus_add_object_vtable(bus_, nullptr, kObject, kInterface, vtable, this);
  // The request waits for the bus's answer, so the service can be reached once Start returns. The
  // loop thread starts only afterwards, as a connection must not be used by two threads at once.
  if (r >= 0) r = sd_bus_request_name(bus_, kService, 0);
  if (r < 0) return tl::unexpected(Fail("fake service cannot register", r));
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  service_ = std::thread([this] { ServeLoop(); });
  return {};
}

void DbusDouble::ServeLoop() {
  for (;;) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    // Messages already read into sd-bus's queue would not wake poll, so the queue is drained
    // before waiting.
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(fds, 2, 1000);
    if (n > 0 && (fds[1].revents & POLLIN)) return;
  }
}

void DbusDouble::Hold(void* m) { held_.push_back(sd_bus_message_ref(static_cast<sd_bus_message*>(m))); }

DbusDouble::Script DbusDouble::Record(const std::string& account) {
  std::lock_guard lk(mu_);
  calls_.push_back(account);
  return Script{mode_, reply_, error_name_, error_message_};
}

void DbusDouble::Stop() {
  if (service_.joinable()) {
    uint64_t one = 1;
    // The eventfd stays readable until it is read, so the loop sees the stop at its next poll even
    // if it is busy with a message now.
    ssize_t n = write(stop_fd_, &one, sizeof one);
    (void)n;
    service_.join();
  }
  if (stop_fd_ >= 0) {
    close(stop_fd_);
    stop_fd_ = -1;
  }
  for (auto* m : held_) sd_bus_message_unref(static_cast<sd_bus_message*>(m));
  held_.clear();
  if (bus_) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  if (daemon_pid_ > 0) {
    kill(daemon_pid_, SIGTERM);
    int status = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Zero means the daemon still runs. After 5 seconds SIGKILL follows, and the blocking waitpid
    // then reaps it so that no zombie stays behind.
    while (waitpid(daemon_pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        kill(daemon_pid_, SIGKILL);
        waitpid(daemon_pid_, &status, 0);
        break;
      }
      usleep(10 * 1000);
    }
    daemon_pid_ = -1;
  }
  if (!dir_.empty()) {
    // rmdir needs an empty directory; a file that is already gone only makes its unlink fail,
    // which is ignored.
    unlink((dir_ + "/bus").c_str());
    unlink((dir_ + "/bus.conf").c_str());
    rmdir(dir_.c_str());
    dir_.clear();
  }
}

void DbusDouble::SetReply(std::string text) {
  std::lock_guard lk(mu_);
  mode_ = Mode::Reply;
  reply_ = std::move(text);
}

void DbusDouble::SetError(std::string name, std::string message) {
  std::lock_guard lk(mu_);
  mode_ = Mode::Error;
  error_name_ = std::move(name);
  error_message_ = std::move(message);
}

void DbusDouble::SetSilent() {
  std::lock_guard lk(mu_);
  mode_ = Mode::Silent;
}

std::vector<std::string> DbusDouble::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace vexo::fakes
