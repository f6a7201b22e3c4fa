#pragma once
// The one account this service makes discoverable by WebFinger (RFC 7033): its identity, the
// JSON Resource Descriptor records, and the lookup that answers whether a requested resource
// is the account's "acct:" name. Knows nothing of HTTP or of how the records become bytes.

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "json/fields.h"

namespace finger {

// One link of a descriptor (RFC 7033 section 4.4.4).
struct Links {
  std::string Rel;
  std::string Type;
  std::string Href;

  static constexpr auto kJsonFields =
      std::tuple{json::Member("rel", &Links::Rel), json::OmitEmpty("type", &Links::Type),
                 json::OmitEmpty("href", &Links::Href)};
};

// The JSON Resource Descriptor (RFC 7033 section 4.4); members are written in this order.
struct Resource {
  std::string Subject;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> Properties;
  std::vector<finger::Links> Links;

  static constexpr auto kJsonFields = std::tuple{
      json::Member("subject", &Resource::Subject), json::OmitEmpty("aliases", &Resource::Aliases),
      json::OmitEmpty("properties", &Resource::Properties),
      json::OmitEmpty("links", &Resource::Links)};
};

// The served account. Built once at start-up, only read afterwards, so it is safe to share
// between threads. Invariant: accountName == "acct:" + username + "@" + domain.
struct Webfinger {
  std::string domain;
  std::string username;
  std::string accountName;

  // Reports whether `name` is the account's: accountName and `name` compared code point by
  // code point under Unicode simple case folding (no trimming, no normalisation). Allocates
  // nothing.
  [[nodiscard]] bool Names(std::string_view name) const;

  // When Names(name): returns the account's descriptor, the same for every such `name`: the
  // stored accountName as subject (never `name`'s spelling) and one "self" link of type
  // "application/activity+json" to https://<domain>/users/<username>. Otherwise returns an
  // empty Resource and an ErrorCode::kNotFound error with the text "account not found".
  // Does not keep `name`; the result owns all its texts.
  [[nodiscard]] base::Result<Resource> FingerResource(std::string_view name) const;
};

// Returns the record for the account `username` at `domain`, both taken unchanged, with
// accountName composed as "acct:<username>@<domain>". Cannot fail.
[[nodiscard]] Webfinger NewWebfinger(std::string username, std::string domain);

}  // namespace finger
