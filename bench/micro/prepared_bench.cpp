// The documents made ready at start-up (app/prepared.h): the actor template filling in the user
// name, to set beside documents_bench's encoding of the whole record. The descriptor needs no
// benchmark of its own here: it is prepared once and each request writes those bytes as they are.

#include <benchmark/benchmark.h>

#include <string>

#include "app/prepared.h"
#include "profile/profile.h"

#include "fixed.h"

namespace {

void BM_ActorTemplateFill(benchmark::State& state) {
  static const profile::ProfileProvider pp = profile::NewProfileProvider("localhost:8008");
  static const app::ActorTemplate actor(pp);
  if (!actor.Ready()) {
    state.SkipWithError("the actor template is not ready");
    return;
  }
  std::string out;  // reused; Fill allocates nothing once it has the room
  for (auto _ : state) {
    actor.Fill("alice", out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}

}  // namespace

MICRO_BENCHMARK(BM_ActorTemplateFill, 2'000'000);
