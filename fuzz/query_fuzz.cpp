// FirstQueryValue against a plain reference parser that builds every kept pair: for the names of
// the first kept pairs and a few fixed ones, found/not found and the decoded value must agree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "reference.h"
#include "text/query.h"

namespace {

std::vector<std::pair<std::string, std::string>> KeptPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i == query.size() || query[i] == '&') {
      pieces.push_back(query.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view name = piece, value;
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    std::optional<std::string> n = fuzzref::PercentDecode(name, fuzzref::Plus::kSpace),
                               v = fuzzref::PercentDecode(value, fuzzref::Plus::kSpace);
    if (n && v) pairs.emplace_back(std::move(*n), std::move(*v));
  }
  return pairs;
}

void Check(std::string_view query, const std::vector<std::pair<std::string, std::string>>& pairs,
           std::string_view name, std::string& value) {
  const std::string* want = nullptr;
  for (const auto& [n, v] : pairs) {
    if (n == name) {
      want = &v;
      break;
    }
  }
  const bool found = text::FirstQueryValue(query, name, value);
  CHECK(found == (want != nullptr));
  CHECK(found ? value == *want : value.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto pairs = KeptPairs(query);
  // Kept across inputs, so that a value left from an earlier call is reused as in a server.
  static std::string value;
  for (std::string_view name : {"resource", "", "a", "a b"}) Check(query, pairs, name, value);
  for (std::size_t i = 0; i < pairs.size() && i < 4; ++i)
    Check(query, pairs, pairs[i].first, value);
  return 0;
}
