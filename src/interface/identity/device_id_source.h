// Where a component reads the device id, at the moment it needs it: the one
// value start-up carries (its DeviceIdentity, which the registration and the
// claim update), or a fixed id. It reads empty while the device has none.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace vexo::identity {

class DeviceIDSource {
 public:
  // No id: reads empty.
  DeviceIDSource() = default;
  DeviceIDSource(std::nullptr_t) {}  // NOLINT: as a function that is none
  // Reads the id from read at each call.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, DeviceIDSource> &&
                                              std::is_invocable_r_v<std::string, F&>>>
  DeviceIDSource(F read) : read_(std::move(read)) {}  // NOLINT: any reader converts
  static DeviceIDSource Fixed(std::string id) {
    return DeviceIDSource([id = std::move(id)] { return id; });
  }

  std::string operator()() const { return read_ ? read_() : std::string(); }
  // Whether it reads from anything.
  explicit operator bool() const { return static_cast<bool>(read_); }

 private:
  std::function<std::string()> read_;
};

}  // namespace vexo::identity
