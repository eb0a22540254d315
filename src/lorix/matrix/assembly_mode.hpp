#pragma once
#include <cstdint>

namespace lorix {

// How an incoming block meets the stored one.
enum class AssemblyMode : std::int32_t { INSERT = 0, ADD = 1 };

}  // namespace lorix
