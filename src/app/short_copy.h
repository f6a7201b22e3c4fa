#pragma once
// A copy for the short pieces the actor template is laid out from (app/prepared.cpp). A call to
// memcpy with a length known only at run time costs more than the copy itself for pieces of a
// few dozen bytes; bench/micro/prepared_bench.cpp sets the two side by side.

#include <cstddef>
#include <cstring>

namespace app {

// Copies `n` bytes from `from` to `to` (which must not overlap) and returns `to + n`. Up to 64
// bytes it takes two or four overlapping copies of a fixed size, which the compiler turns into
// a few loads and stores without a call; longer pieces go to memcpy.
inline char* CopyShort(char* to, const char* from, std::size_t n) {
  if (n > 64) {
    std::memcpy(to, from, n);
  } else if (n > 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + 16, from + 16, 16);
    std::memcpy(to + n - 32, from + n - 32, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
  return to + n;
}

}  // namespace app
