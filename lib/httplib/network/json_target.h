// The target of a JSON answer, for headers that take one without decoding it
// themselves: the decoding, and with it the JSON library, is in json_decode.h,
// which only the units that make such a target include.
#pragma once

#include <functional>
#include <string_view>

#include "lib/platform/errors/error.h"

namespace vexo::network {

// Where a decoded answer goes: a function of the body.
using Target = std::function<errors::Result<void>(std::string_view body)>;

// IntoTarget<T>::Make(out) is Into(out) (json_decode.h defines both); a unit
// that uses it without json_decode.h fails to compile on this incomplete type.
template <class T>
struct IntoTarget;

}  // namespace vexo::network
