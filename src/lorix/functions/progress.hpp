#pragma once
// Progress lines of the matrix functions on standard output.
#include <iostream>
#include <sstream>

namespace lorix {

// Writes the parts and a line end as one piece, flushed, so that lines of
// concurrent threads do not mix.
template <typename... Parts>
void print_line(const Parts&... parts) {
  std::ostringstream line;
  (line << ... << parts) << '\n';
  std::cout << line.str() << std::flush;
}

}  // namespace lorix
