// The request-head parser on the head a federated server sends for a WebFinger lookup, and on a
// 4 KiB head of the size browsers and proxies reach with cookies and forwarding lines.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/codec/parser.h"
#include "http/request.h"

#include "fixed.h"

namespace {

// As a Mastodon-like peer writes it: 237 bytes.
constexpr std::string_view kWebFingerHead =
    "GET /.well-known/webfinger?resource=acct:alice@localhost:8008 HTTP/1.1\r\n"
    "Host: localhost:8008\r\n"
    "User-Agent: http.rb/5.1.1 (Mastodon/4.2.1; +https://social.example/)\r\n"
    "Accept: application/jrd+json, application/json\r\n"
    "Accept-Encoding: gzip\r\n"
    "\r\n";

// An actor fetch with the usual lines, then a cookie line that fills the head to 4096 bytes.
std::string FourKibHead() {
  std::string head =
      "GET /users/alice HTTP/1.1\r\n"
      "Host: localhost:8008\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
      "Accept: application/activity+json, application/ld+json; q=0.9, */*; q=0.1\r\n"
      "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "X-Forwarded-For: 203.0.113.7, 198.51.100.22\r\n"
      "X-Forwarded-Proto: https\r\n"
      "Connection: keep-alive\r\n";
  const std::string start = "Cookie: session=";
  const std::size_t room = 4096 - head.size() - start.size() - 4;  // its CRLF and the last one
  head += start;
  for (std::size_t i = 0; i < room; ++i) head += static_cast<char>('a' + i % 26);
  head += "\r\n\r\n";
  return head;
}

void ParseHead(benchmark::State& state, std::string_view input) {
  http::RequestHead head;
  std::vector<http::Header> headers;  // reused, as a connection reuses its vector
  for (auto _ : state) {
    http::ParseResult r = http::ParseRequestHead(input, 0, head, headers);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(head);
    benchmark::ClobberMemory();
  }
  // A benchmark of a head the parser refuses would measure nothing worth knowing.
  if (http::ParseRequestHead(input, 0, head, headers).status != http::ParseStatus::kComplete) {
    state.SkipWithError("the head did not parse");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["head_bytes"] = static_cast<double>(input.size());
}

void BM_ParseWebFingerHead(benchmark::State& state) { ParseHead(state, kWebFingerHead); }

void BM_Parse4KiBHead(benchmark::State& state) {
  static const std::string head = FourKibHead();
  if (head.size() != 4096) std::abort();
  ParseHead(state, head);
}

}  // namespace

MICRO_BENCHMARK(BM_ParseWebFingerHead, 2'000'000);
MICRO_BENCHMARK(BM_Parse4KiBHead, 200'000);
