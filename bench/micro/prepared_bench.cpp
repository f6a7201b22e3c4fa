// The documents made ready at start-up (app/prepared.h): the actor template filling in the user
// name, to set beside documents_bench's encoding of the whole record. The descriptor needs no
// benchmark of its own here: it is prepared once and each request writes those bytes as they are.
//
// Then the copies that lay the template out, alone: the actor document of "alice" cut where the
// name stands (the pieces the template copies, 21 of them, most under 64 bytes) joined again
// with a plain memcpy per piece and with app::CopyShort, which the template uses.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/prepared.h"
#include "app/short_copy.h"
#include "base/result.h"
#include "json/encoder.h"
#include "profile/profile.h"

#include "fixed.h"

namespace {

const profile::ProfileProvider& Provider() {
  static const profile::ProfileProvider pp = profile::NewProfileProvider("localhost:8008");
  return pp;
}

void BM_ActorTemplateFill(benchmark::State& state) {
  static const app::ActorDocument actor(Provider());
  if (!actor.Templated()) {
    state.SkipWithError("the actor template is not in use");
    return;
  }
  std::string out;  // reused; the template allocates nothing once it has the room
  for (auto _ : state) {
    const app::Bytes doc = actor.For("alice", out);
    benchmark::DoNotOptimize(doc.value.data());
    benchmark::ClobberMemory();
  }
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}

// The actor document of "alice" without the name, and where the name goes.
struct Pieces {
  std::string text;
  std::vector<std::size_t> cuts;
};

const Pieces& AlicePieces() {
  static const Pieces pieces = [] {
    constexpr std::string_view kName = "alice";
    std::string doc;
    (void)json::Encode(Provider().Get(kName).value, doc);
    Pieces p;
    std::size_t from = 0;
    for (std::size_t at = doc.find(kName); at != std::string::npos; at = doc.find(kName, from)) {
      p.text.append(doc, from, at - from);
      p.cuts.push_back(p.text.size());
      from = at + kName.size();
    }
    p.text.append(doc, from);
    return p;
  }();
  return pieces;
}

char* PlainCopy(char* to, const char* from, std::size_t n) {
  std::memcpy(to, from, n);
  return to + n;
}

template <char* (*Copy)(char*, const char*, std::size_t)>
void BM_ActorLayOut(benchmark::State& state) {
  const Pieces& p = AlicePieces();
  constexpr std::string_view kName = "alice";
  std::string out;
  for (auto _ : state) {
    out.resize(p.text.size() + p.cuts.size() * kName.size());
    char* to = out.data();
    std::size_t from = 0;
    for (const std::size_t cut : p.cuts) {
      to = Copy(to, p.text.data() + from, cut - from);
      to = Copy(to, kName.data(), kName.size());
      from = cut;
    }
    Copy(to, p.text.data() + from, p.text.size() - from);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["doc_bytes"] = static_cast<double>(out.size());
  state.counters["copies"] = static_cast<double>(2 * p.cuts.size() + 1);
}

}  // namespace

MICRO_BENCHMARK(BM_ActorTemplateFill, 2'000'000);
MICRO_BENCHMARK(BM_ActorLayOut<PlainCopy>, 2'000'000);
MICRO_BENCHMARK(BM_ActorLayOut<app::CopyShort>, 2'000'000);
