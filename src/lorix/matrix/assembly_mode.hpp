#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace lorix {

// How an incoming block meets the stored one.
enum class AssemblyMode : std::int32_t { INSERT = 0, ADD = 1 };

// `value` of an enumeration whose members are `first` (0) and `second` (1)
// when it is one of them. Any other number (a cast from an integer makes
// one) is refused with std::invalid_argument, ValueError in Python:
// "<Enum>: 7 is not a valid value; use <Enum>.<first> (0) or <Enum>.<second> (1)".
template <typename E>
E two_member_value(E value, const char* type, const char* first, const char* second) {
  const long long number = static_cast<long long>(value);
  if (number == 0 || number == 1) return value;
  const std::string name(type);
  throw std::invalid_argument(name + ": " + std::to_string(number) + " is not a valid value; use " + name + "." +
                              first + " (0) or " + name + "." + second + " (1)");
}

// A mode must be INSERT or ADD: another value would be applied as ADD.
inline AssemblyMode valid_assembly_mode(AssemblyMode mode) {
  return two_member_value(mode, "AssemblyMode", "INSERT", "ADD");
}

}  // namespace lorix
