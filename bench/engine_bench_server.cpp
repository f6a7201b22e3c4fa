// Serves one fixed 137-byte body for every request through the HTTP engine, for the benchmark
// scripts: bench/engine_vs_nginx.sh (throughput, latency, CPU per request beside nginx) and
// bench/idle_connections.py (memory per idle connection).
//
//   engine_bench_server [address [workers]]     default 127.0.0.1:8080, one worker per CPU

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/server.h"

namespace {

// 137 bytes; the scripts give nginx the same text.
constexpr std::string_view kBody =
    "signpost engine benchmark body: a fixed text of exactly one hundred and thirty-seven bytes "
    "served from memory for every request made here";
static_assert(kBody.size() == 137);

}  // namespace

int main(int argc, char** argv) {
  http::Server server;
  server.address = argc > 1 ? argv[1] : "127.0.0.1:8080";
  server.workers = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  server.handler = [](http::ResponseWriter& w, http::Request&) { (void)w.Write(kBody); };
  base::Error err = http::ListenAndServe(server);
  std::fprintf(stderr, "%s\n", err.text.c_str());
  return 1;
}
