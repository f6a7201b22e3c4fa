// The two documents on the record path: the JSON encoder over finger::Resource and
// profile::Profile, alone and together with building the record.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "finger/webfinger.h"
#include "json/encoder.h"
#include "profile/profile.h"

#include "fixed.h"

namespace {

constexpr std::string_view kAccount = "acct:alice@localhost:8008";

const finger::Webfinger& Account() {
  static const finger::Webfinger wf = finger::NewWebfinger("alice", "localhost:8008");
  return wf;
}

const profile::ProfileProvider& Provider() {
  static const profile::ProfileProvider pp = profile::NewProfileProvider("localhost:8008");
  return pp;
}

template <class Record>
void EncodeRecord(benchmark::State& state, const Record& record) {
  std::string out;  // reused, as the handler reuses its thread's buffer
  for (auto _ : state) {
    out.clear();
    base::Error e = json::Encode(record, out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}

void BM_DescriptorEncode(benchmark::State& state) {
  const base::Result<finger::Resource> looked = Account().FingerResource(kAccount);
  EncodeRecord(state, looked.value);
}

void BM_DescriptorLookupAndEncode(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    base::Result<finger::Resource> looked = Account().FingerResource(kAccount);
    out.clear();
    base::Error e = json::Encode(looked.value, out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}

void BM_ActorEncode(benchmark::State& state) {
  const base::Result<profile::Profile> got = Provider().Get("alice");
  EncodeRecord(state, got.value);
}

void BM_ActorGetAndEncode(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    base::Result<profile::Profile> got = Provider().Get("alice");
    out.clear();
    base::Error e = json::Encode(got.value, out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}

}  // namespace

MICRO_BENCHMARK(BM_DescriptorEncode, 2'000'000);
MICRO_BENCHMARK(BM_DescriptorLookupAndEncode, 1'000'000);
MICRO_BENCHMARK(BM_ActorEncode, 1'000'000);
MICRO_BENCHMARK(BM_ActorGetAndEncode, 500'000);
