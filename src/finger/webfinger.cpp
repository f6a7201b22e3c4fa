#include "finger/webfinger.h"

#include <utility>

#include "text/casefold.h"
#include "text/format.h"

namespace finger {

Webfinger NewWebfinger(std::string username, std::string domain) {
  std::string accountName = text::Format("acct:%s@%s", {username, domain});
  return Webfinger{std::move(domain), std::move(username), std::move(accountName)};
}

bool Webfinger::Names(std::string_view name) const { return text::EqualFold(accountName, name); }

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
