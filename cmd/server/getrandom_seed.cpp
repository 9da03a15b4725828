// The C++ runtime linked into the shipped binary was built against a newer glibc
// than the camera may have, and asks it for arc4random (glibc 2.36) to seed
// std::random_device. The link routes that call here, to the kernel's random
// source that every glibc since 2.25 offers, so the binary runs on glibc 2.34.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t __wrap_arc4random(void) {
  uint32_t v = 0;
  while (true) {
    ssize_t n = ::getrandom(&v, sizeof v, 0);  // blocks only until the pool is first ready
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // A kernel without getrandom: the device gives the same bytes.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, &v, sizeof v);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
  }
  std::abort();  // as arc4random, never answer without randomness
}
