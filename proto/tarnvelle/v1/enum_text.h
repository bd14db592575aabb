// The text form of the wire schema's enum values.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>

#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::v1 {

// The name of `value` ("PLAIN", "ROUTE_EXIT" ...), or its decimal number when this schema names
// none. A peer with a newer schema may send such a number; it is kept, and shown as its digits
// rather than as the empty text that the generated `..._Name` gives.
template <typename E>
std::string EnumText(E value) {
  const int number = static_cast<int>(value);
  const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(number);
  return v != nullptr ? v->name() : std::to_string(number);
}

}  // namespace tarnvelle::v1
