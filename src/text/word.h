#pragma once
// Eight bytes at a time: the word tricks with which the request parser and the query decoder
// pass runs of ordinary bytes. A mask marks bytes of a word; its lowest marked byte is exact
// (a borrow only carries upward from a byte that is itself marked), the bytes above it may be
// marked falsely, so only the first mark is ever used.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text::word {

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// The eight bytes at `p`, the first in the lowest byte of the word on any machine.
inline std::uint64_t Load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Marks the bytes of `w` that are zero.
constexpr std::uint64_t Zero(std::uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// Marks the bytes of `w` equal to `c`.
constexpr std::uint64_t Equal(std::uint64_t w, unsigned char c) { return Zero(w ^ (kOnes * c)); }

// Marks the bytes of `w` below `limit` (at most 0x80). Bytes from 0x80 up are never marked.
constexpr std::uint64_t Below(std::uint64_t w, unsigned char limit) {
  return (w - kOnes * limit) & ~w & kHigh;
}

// The offset of the first marked byte of a mask that is not zero.
constexpr std::size_t First(std::uint64_t mask) {
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

}  // namespace text::word
