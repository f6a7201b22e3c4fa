#pragma once
// The simple case-folding table behind text::SimpleFold, written by tools/gen_casefold.py into
// casefold_table.cpp: a two-level lookup over blocks of 2^kBlockBits code points, equal blocks
// stored once.

#include <cstdint>

namespace text::fold {

inline constexpr unsigned kBlockBits = 6;
inline constexpr char32_t kBlockMask = (char32_t{1} << kBlockBits) - 1;

// Code points from kLimit on fold to themselves.
extern const char32_t kLimit;

// For c < kLimit, kBlockOf[c >> kBlockBits] is the number of the block that holds c's entry.
extern const std::uint8_t kBlockOf[];

// The entry of c is kEntries[(block << kBlockBits) | (c & kBlockMask)]: the low 16 bits of c's
// folding, which lies in c's plane, or 0 when c folds to itself.
extern const std::uint16_t kEntries[];

}  // namespace text::fold
