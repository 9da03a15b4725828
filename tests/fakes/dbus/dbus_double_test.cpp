#include "tests/fakes/dbus/dbus_double.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexo::fakes {
namespace {

namespace fs = std::filesystem;

// The children of this process named dbus-daemon.
std::vector<pid_t> DaemonChildren() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    const pid_t ppid = std::stoi(line.substr(close + 4));
    if (comm == "dbus-daemon" && ppid == getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

// A socket this process listens on (opened without close-on-exec, as Asio
// opens its sockets) is not handed to the daemon: a daemon left behind by a
// killed double would keep the double's port bound.
TEST(DbusDouble, TheDaemonHoldsNoneOfTheProcesssSockets) {
  // Above the descriptors the daemon is given (0 to 3), as a double's sockets are.
  const int first = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(first, 0);
  const int listener = ::fcntl(first, F_DUPFD, 64);
  ::close(first);
  ASSERT_GE(listener, 64);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat mine {};
  ASSERT_EQ(::fstat(listener, &mine), 0);

  DbusDouble bus;
  auto started = bus.Start();
  ASSERT_TRUE(started) << started.error().What();
  const auto daemons = DaemonChildren();
  ASSERT_EQ(daemons.size(), 1u);
  int fds = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(daemons.front()) + "/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    ++fds;
    EXPECT_FALSE(st.st_ino == mine.st_ino && st.st_dev == mine.st_dev) << "the daemon holds the listening socket";
  }
  EXPECT_GT(fds, 0) << "the daemon's descriptors were not read";
  bus.Stop();
  ::close(listener);
}

}  // namespace
}  // namespace vexo::fakes
