#include "finger/webfinger.h"

#include <algorithm>
#include <utility>

#include "text/casefold.h"
#include "text/format.h"

namespace finger {

Webfinger NewWebfinger(std::string username, std::string domain) {
  std::string accountName = text::Format("acct:%s@%s", {username, domain});
  return Webfinger{std::move(domain), std::move(username), std::move(accountName)};
}

bool Webfinger::Names(std::string_view name) const {
  // Two ASCII code points match exactly when they are equal but for the case of a letter, so a
  // byte loop settles the common all-ASCII request without decoding; from the first byte of
  // 0x80 or more on, both rests go to the full comparison (the code points before it align).
  const std::string_view a = accountName;
  if (name == a) return true;  // most requests spell the name as the account has it
  const std::size_t n = std::min(a.size(), name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(name[i]);
    if ((x | y) >= 0x80) return text::EqualFold(a.substr(i), name.substr(i));
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return a.size() == name.size();
}

base::Result<Resource> Webfinger::FingerResource(std::string_view name) const {
  if (!Names(name)) {
    return {{}, base::MakeError(base::ErrorCode::kNotFound, "account not found")};
  }
  Resource r;
  r.Subject = accountName;
  r.Links.push_back(Links{"self", "application/activity+json",
                          text::Format("https://%s/users/%s", {domain, username})});
  return {std::move(r), {}};
}

}  // namespace finger
