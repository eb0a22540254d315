// The message of the std::invalid_argument that a call throws, for tests of
// refused arguments.
#pragma once

#include <stdexcept>
#include <string>

// "no error" when `call` returns.
template <typename F>
std::string invalid_argument_message(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}
