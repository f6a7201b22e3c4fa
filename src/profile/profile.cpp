/*
 * Fills an actor document from the provider's domain and key text plus the given user name. The ID
 * comes first because the key entry and the inbox, outbox, followers and following URLs are built
 * from it.
 */
#include "profile/profile.h"

#include <utility>

#include "text/format.h"

namespace profile {

ProfileProvider NewProfileProvider(std::string domain, std::string publicKeyPem,
                                   bool jsonldContext) {
  return ProfileProvider{std::move(domain), std::move(publicKeyPem), jsonldContext};
}

base::Result<Profile> ProfileProvider::Get(std::string_view userID) const {
  Profile p;
  if (jsonldContext) {
    p.Context = {std::string(kActivityStreamsContext), std::string(kSecurityContext)};
  }
  p.ID = text::Format("https://%s/users/%s", {domain, userID});
  p.Type = "Person";
  p.URL = text::Format("https://%s/@%s", {domain, userID});
  p.Name = userID;
  p.PreferredUsername = userID;
  p.PublicKey.ID = p.ID + "#main-key";
  p.PublicKey.Owner = p.ID;
  p.PublicKey.PublicKeyPem = publicKeyPem;
  p.Inbox = p.ID + "/inbox";
  p.Outbox = p.ID + "/outbox";
  p.Followers = p.ID + "/followers";
  p.Following = p.ID + "/following";
  p.Endpoints.emplace("sharedInbox", text::Format("https://%s/inbox", {domain}));
  // Summary, Icon and Image are still empty here, and their OmitEmpty marks keep them out of the
  // JSON.
  return {std::move(p), {}};
}

}  // namespace profile
