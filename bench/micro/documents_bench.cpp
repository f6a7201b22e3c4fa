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

// Encodes the record of the result `make` gives, once per iteration, into a buffer reused as the
// handler reuses its thread's. `make` hands back a record built once, or builds it anew as a
// request on the record path does.
template <class Make>
void MakeAndEncode(benchmark::State& state, Make make) {
  std::string out;
  for (auto _ : state) {
    const auto& made = make();
    out.clear();
    base::Error e = json::Encode(made.value, out);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}

void BM_DescriptorEncode(benchmark::State& state) {
  const base::Result<finger::Resource> looked = Account().FingerResource(kAccount);
  MakeAndEncode(state, [&]() -> const base::Result<finger::Resource>& { return looked; });
}

void BM_DescriptorLookupAndEncode(benchmark::State& state) {
  MakeAndEncode(state, [] { return Account().FingerResource(kAccount); });
}

void BM_ActorEncode(benchmark::State& state) {
  const base::Result<profile::Profile> got = Provider().Get("alice");
  MakeAndEncode(state, [&]() -> const base::Result<profile::Profile>& { return got; });
}

void BM_ActorGetAndEncode(benchmark::State& state) {
  MakeAndEncode(state, [] { return Provider().Get("alice"); });
}

}  // namespace

MICRO_BENCHMARK(BM_DescriptorEncode, 2'000'000);
MICRO_BENCHMARK(BM_DescriptorLookupAndEncode, 1'000'000);
MICRO_BENCHMARK(BM_ActorEncode, 1'000'000);
MICRO_BENCHMARK(BM_ActorGetAndEncode, 500'000);
