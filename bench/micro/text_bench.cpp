// The scans a WebFinger lookup makes: the "resource" query value, and the account name compared
// under simple case folding.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "text/casefold.h"
#include "text/query.h"

#include "fixed.h"

namespace {

void FirstValue(benchmark::State& state, std::string_view rawQuery) {
  std::string value;  // reused, as the handler reuses its buffer
  for (auto _ : state) {
    bool found = text::FirstQueryValue(rawQuery, "resource", value);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(value.data());
    benchmark::ClobberMemory();
  }
  if (value != "acct:alice@localhost:8008") state.SkipWithError("wrong value");
}

// As most peers send it.
void BM_QueryPlain(benchmark::State& state) {
  FirstValue(state, "resource=acct:alice@localhost:8008");
}

// Escaped, behind a "rel" pair: the decoding path.
void BM_QueryEscapedAfterRel(benchmark::State& state) {
  FirstValue(state,
             "rel=http%3A%2F%2Fwebfinger.net%2Frel%2Fprofile-page&"
             "resource=acct%3Aalice%40localhost%3A8008");
}

void Fold(benchmark::State& state, std::string_view a, std::string_view b) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    bool same = text::EqualFold(a, b);
    benchmark::DoNotOptimize(same);
  }
  if (!text::EqualFold(a, b)) state.SkipWithError("the names differ");
}

// ASCII on both sides: the common case, one byte at a time without decoding.
void BM_EqualFoldAscii(benchmark::State& state) {
  Fold(state, "acct:alice@localhost:8008", "ACCT:Alice@LocalHost:8008");
}

// Non-ASCII letters on both sides: decoding and the fold table.
void BM_EqualFoldNonAscii(benchmark::State& state) {
  Fold(state, "acct:\xc3\xa5s\xc3\xb8\xce\xbb@localhost:8008",  // åsøλ
       "ACCT:\xc3\x85S\xc3\x98\xce\x9b@LOCALHOST:8008");        // ÅSØΛ
}

}  // namespace

MICRO_BENCHMARK(BM_QueryPlain, 5'000'000);
MICRO_BENCHMARK(BM_QueryEscapedAfterRel, 2'000'000);
MICRO_BENCHMARK(BM_EqualFoldAscii, 5'000'000);
MICRO_BENCHMARK(BM_EqualFoldNonAscii, 2'000'000);
