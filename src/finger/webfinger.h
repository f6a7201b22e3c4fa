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
// between threads. Invariants: accountName == "acct:" + username + "@" + domain; when webDomain
// is empty, webAccountName and actorURL are too; otherwise webAccountName == "acct:" + username +
// "@" + webDomain and actorURL == "https://" + webDomain + "/users/" + username.
//
// The handle may name one host (domain) while the service, and so every URL, is on another
// (webDomain): the account then also answers to its name on the service's host and to its
// actor's URL, since servers that meet the actor first ask the service's host for those.
struct Webfinger {
  std::string domain;
  std::string username;
  std::string accountName;
  std::string webDomain;  // the host of every URL, when it is not `domain`
  std::string webAccountName;
  std::string actorURL;

  // The host every URL names.
  [[nodiscard]] std::string_view URLDomain() const {
    return webDomain.empty() ? domain : webDomain;
  }

  // Reports whether `name` is the account's: accountName, and when webDomain is set also
  // webAccountName, each compared with `name` code point by code point under Unicode simple case
  // folding (no trimming, no normalisation); or, when webDomain is set, actorURL byte for byte
  // but for the ASCII letter case of its host. Allocates nothing.
  [[nodiscard]] bool Names(std::string_view name) const;

  // When Names(name): returns the account's descriptor, the same for every such `name`: the
  // stored accountName as subject (never `name`'s spelling), when webDomain is set the one alias
  // actorURL, and one "self" link of type "application/activity+json" to
  // https://<URLDomain()>/users/<username>. Otherwise returns an empty Resource and an
  // ErrorCode::kNotFound error with the text "account not found". Does not keep `name`; the
  // result owns all its texts.
  [[nodiscard]] base::Result<Resource> FingerResource(std::string_view name) const;

 private:
  [[nodiscard]] bool IsActorURL(std::string_view name) const;
};

// Returns the record for the account `username` at `domain`, its URLs on `webDomain` when that
// is not empty (else on `domain`), all taken unchanged, with the names composed as the
// invariants say. Cannot fail.
[[nodiscard]] Webfinger NewWebfinger(std::string username, std::string domain,
                                     std::string webDomain = {});

}  // namespace finger
