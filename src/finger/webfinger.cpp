#include "finger/webfinger.h"

#include <algorithm>
#include <utility>

#include "text/casefold.h"
#include "text/format.h"

namespace finger {
namespace {

constexpr std::string_view kHttps = "https://";

// `want` and `name` compared code point by code point under Unicode simple case folding.
bool FoldEqual(std::string_view want, std::string_view name) {
  // Two ASCII code points match exactly when they are equal but for the case of a letter, so a
  // byte loop settles the common all-ASCII request without decoding; from the first byte of
  // 0x80 or more on, both rests go to the full comparison (the code points before it align).
  if (name == want) return true;  // most requests spell the name as the account has it
  const std::size_t n = std::min(want.size(), name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(want[i]);
    const auto y = static_cast<unsigned char>(name[i]);
    if ((x | y) >= 0x80) return text::EqualFold(want.substr(i), name.substr(i));
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return want.size() == name.size();
}

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

}  // namespace

Webfinger NewWebfinger(std::string username, std::string domain, std::string webDomain) {
  std::string accountName = text::Format("acct:%s@%s", {username, domain});
  std::string webAccountName, actorURL;
  if (!webDomain.empty()) {
    webAccountName = text::Format("acct:%s@%s", {username, webDomain});
    actorURL = text::Format("https://%s/users/%s", {webDomain, username});
  }
  return Webfinger{std::move(domain),    std::move(username),       std::move(accountName),
                   std::move(webDomain), std::move(webAccountName), std::move(actorURL)};
}

bool Webfinger::IsActorURL(std::string_view name) const {
  // The scheme and the path as written; the host, which a client may have lower-cased or not,
  // by ASCII letter case only (a host name is ASCII on the wire).
  if (name.size() != actorURL.size()) return false;
  const std::size_t host = kHttps.size(), path = host + webDomain.size();
  return name.substr(0, host) == kHttps &&
         AsciiEqualFold(name.substr(host, webDomain.size()), webDomain) &&
         name.substr(path) == std::string_view(actorURL).substr(path);
}

bool Webfinger::Names(std::string_view name) const {
  if (FoldEqual(accountName, name)) return true;
  if (webDomain.empty()) return false;
  return FoldEqual(webAccountName, name) || IsActorURL(name);
}

base::Result<Resource> Webfinger::FingerResource(std::string_view name) const {
  if (!Names(name)) {
    return {{}, base::MakeError(base::ErrorCode::kNotFound, "account not found")};
  }
  Resource r;
  r.Subject = accountName;
  if (!webDomain.empty()) r.Aliases.push_back(actorURL);
  r.Links.push_back(Links{"self", "application/activity+json",
                          text::Format("https://%s/users/%s", {URLDomain(), username})});
  return {std::move(r), {}};
}

}  // namespace finger
