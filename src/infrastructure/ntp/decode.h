// Strict reading of the members a camera answer is expected to carry: an absent or
// null member stays empty, a member of another type is a decoding failure (as the
// camera's answers are decoded everywhere else), other members are ignored.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vexo::ntp {

template <class T>
void Take(const nlohmann::json& obj, const char* key, T& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  it->get_to(out);  // throws type_error on a member of another type
}

// The object under key; null when absent, a type_error when not an object.
inline const nlohmann::json& Object(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) {
    if (obj.is_null()) return kNull;
    throw nlohmann::json::type_error::create(302, std::string("cannot unmarshal ") + obj.type_name() + " into object",
                                             &obj);
  }
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kNull;
  if (!it->is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("cannot unmarshal ") + it->type_name() + " into " + key,
                                             &*it);
  }
  return *it;
}

}  // namespace vexo::ntp
