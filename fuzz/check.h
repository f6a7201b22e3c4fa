#pragma once
// The fuzz targets' assertion: aborts with the failed condition and its place, so libFuzzer (or
// the replay driver) stops on the input that broke a property. Unlike assert it stays on in
// every build type.

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
