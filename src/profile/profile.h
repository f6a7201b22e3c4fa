#pragma once
// The ActivityPub actor document: the records it is made of, and the provider that builds one
// for any user name under the configured domain. No account store, no validation, no HTTP, and
// no key pair: the public key is a text the deployer supplies at build time.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "json/fields.h"

namespace profile {

// The public key text written when the deployer sets none: the RFC 7468 boundaries for the
// label PUBLIC KEY with "..." between them, 53 characters, no line break.
inline constexpr std::string_view kDefaultPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----";

// A media reference (an actor's icon or header image).
struct Attachment {
  std::string Type;
  std::string MediaType;
  std::string URL;

  static constexpr auto kJsonFields = std::tuple{json::Member("type", &Attachment::Type),
                                                 json::Member("mediaType", &Attachment::MediaType),
                                                 json::Member("url", &Attachment::URL)};
};

// The actor's key entry.
struct PublicKey {
  std::string ID;
  std::string Owner;
  std::string PublicKeyPem;

  static constexpr auto kJsonFields =
      std::tuple{json::Member("id", &PublicKey::ID), json::Member("owner", &PublicKey::Owner),
                 json::Member("publicKeyPem", &PublicKey::PublicKeyPem)};
};

// The JSON-LD context an actor document starts with: the ActivityStreams vocabulary, and the
// security vocabulary that defines "publicKey". Servers that read the document as JSON-LD
// (Mastodon, GoToSocial, Misskey, Fedify) refuse an actor without the first, and drop its key
// without the second.
inline constexpr std::string_view kActivityStreamsContext = "https://www.w3.org/ns/activitystreams";
inline constexpr std::string_view kSecurityContext = "https://w3id.org/security/v1";

// The actor document; members are written in this order.
struct Profile {
  std::vector<std::string> Context;  // empty: no "@context" member
  std::string ID;
  std::string Type;
  std::string URL;
  std::string Name;
  std::string PreferredUsername;
  std::string Summary;
  profile::PublicKey PublicKey;
  std::string Inbox;
  std::string Outbox;
  std::string Followers;
  std::string Following;
  std::shared_ptr<const Attachment> Icon;   // absent: not written
  std::shared_ptr<const Attachment> Image;  // absent: not written
  std::map<std::string, std::string> Endpoints;

  static constexpr auto kJsonFields =
      std::tuple{json::OmitEmpty("@context", &Profile::Context),
                 json::Member("id", &Profile::ID),
                 json::Member("type", &Profile::Type),
                 json::Member("url", &Profile::URL),
                 json::Member("name", &Profile::Name),
                 json::OmitEmpty("preferredUsername", &Profile::PreferredUsername),
                 json::OmitEmpty("summary", &Profile::Summary),
                 json::Member("publicKey", &Profile::PublicKey),
                 json::Member("inbox", &Profile::Inbox),
                 json::Member("outbox", &Profile::Outbox),
                 json::Member("followers", &Profile::Followers),
                 json::Member("following", &Profile::Following),
                 json::OmitEmpty("icon", &Profile::Icon),
                 json::OmitEmpty("image", &Profile::Image),
                 json::Member("endpoints", &Profile::Endpoints)};
};

// Builds actor documents under one domain. Built once at start-up and only read afterwards,
// so it is safe to share between threads.
struct ProfileProvider {
  std::string domain;
  std::string publicKeyPem;
  bool jsonldContext = true;  // documents start with "@context"

  // Returns the actor document for `userID`, taken exactly as given (not trimmed, folded,
  // escaped or checked against any account): the "@context" list when jsonldContext is set, id
  // https://<domain>/users/<userID>, url https://<domain>/@<userID>, name and preferredUsername
  // <userID>, the inbox, outbox, followers and following URLs under the id, the key entry holding
  // publicKeyPem, and the one endpoint sharedInbox https://<domain>/inbox. The error is always
  // empty: any text, the empty one included, gets a document. The result owns all its texts.
  [[nodiscard]] base::Result<Profile> Get(std::string_view userID) const;
};

// Returns a provider for `domain` whose documents carry `publicKeyPem` (PEM text; line breaks
// allowed, the encoder escapes them), both taken unchanged, and start with the JSON-LD context
// unless `jsonldContext` is false. Cannot fail.
[[nodiscard]] ProfileProvider NewProfileProvider(
    std::string domain, std::string publicKeyPem = std::string(kDefaultPublicKeyPem),
    bool jsonldContext = true);

}  // namespace profile
