// The request-head parser and the chunked decoder: whatever the bytes, every view of a parsed
// head lies inside the input (path and query inside the target), nothing is consumed beyond the
// input, and the outcome does not depend on how the bytes arrive (whole, one byte at a time, or
// split in two).

#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/codec/parser.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Kept across inputs, as a connection keeps them across requests.
http::RequestHead head;
std::vector<http::Header> headers;

http::ParseResult ParseWhole(std::string_view in) {
  const http::ParseResult r = http::ParseRequestHead(in, 0, head, headers);
  CHECK(r.consumed <= in.size());
  if (r.status == http::ParseStatus::kIncomplete) CHECK(r.scanned <= in.size());
  if (r.status != http::ParseStatus::kComplete) return r;
  CHECK(r.consumed > 0);
  const std::string_view bytes = in.substr(0, r.consumed);
  CHECK(Inside(head.method, bytes) && !head.method.empty());
  CHECK(Inside(head.target, bytes) && !head.target.empty());
  CHECK(Inside(head.path, head.target) && Inside(head.rawQuery, head.target));
  CHECK(head.versionMinor == 0 || head.versionMinor == 1);
  CHECK(head.body == http::BodyKind::kLength || head.contentLength == 0);
  for (const http::Header& h : headers) {
    CHECK(Inside(h.name, bytes) && Inside(h.value, bytes) && !h.name.empty());
  }
  return r;
}

// Grows the input one byte per call, handing `scanned` back, until the parser decides.
http::ParseResult ParseGrowing(std::string_view in) {
  std::size_t scanned = 0;
  http::ParseResult r;
  for (std::size_t len = 1; len <= in.size(); ++len) {
    r = http::ParseRequestHead(in.substr(0, len), scanned, head, headers);
    if (r.status != http::ParseStatus::kIncomplete) return r;
    CHECK(r.scanned >= scanned && r.scanned <= len);
    scanned = r.scanned;
  }
  return r;
}

http::ChunkStep Decode(std::string_view in, std::size_t split) {
  http::ChunkedDecoder decoder;
  http::ChunkStep first = decoder.Feed(in.substr(0, split));
  CHECK(first.consumed <= split);
  if (first.status != http::ChunkStatus::kMore) return first;
  CHECK(first.consumed == split);
  http::ChunkStep second = decoder.Feed(in.substr(split));
  CHECK(second.consumed <= in.size() - split);
  if (second.status != http::ChunkStatus::kBad) second.consumed += split;
  return second;
}

void CheckDecoder(std::string_view in) {
  if (in.empty()) return;
  const http::ChunkStep whole = Decode(in, in.size());
  const std::size_t split = static_cast<unsigned char>(in[0]) * 131u % (in.size() + 1);
  const http::ChunkStep two = Decode(in, split);
  CHECK(two.status == whole.status);
  if (whole.status != http::ChunkStatus::kBad) CHECK(two.consumed == whole.consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const http::ParseResult whole = ParseWhole(in);
  if (size > 0) {
    const http::ParseResult growing = ParseGrowing(in);
    CHECK(growing.status == whole.status);
    CHECK(growing.consumed == whole.consumed);
  }
  CheckDecoder(in);
  // A body usually follows a head: walk it as the connection would.
  const http::ParseResult again = ParseWhole(in);
  if (again.status == http::ParseStatus::kComplete && head.body == http::BodyKind::kChunked) {
    CheckDecoder(in.substr(again.consumed));
  }
  return 0;
}
