#pragma once
// The documents the service is expected to write, spelled out by plain concatenation rather than
// produced by the records or the encoder under test, so that a fault there cannot hide in the
// expectation. Every test that compares a whole descriptor or actor document takes it from here.

#include <string>
#include <string_view>

namespace testsupport {

// The key text an actor document carries when the deployer sets none.
inline constexpr std::string_view kDefaultPem =
    "-----BEGIN PUBLIC KEY-----...-----END PUBLIC KEY-----";

// The actor document's first member when it starts with its JSON-LD context.
inline constexpr std::string_view kContextMember =
    R"("@context":["https://www.w3.org/ns/activitystreams","https://w3id.org/security/v1"],)";

// The actor document for a user name under `domain`, with `user` and `pem` already in the form
// the encoder writes them (JSON-escaped).
inline std::string ActorDocument(std::string_view domain, std::string_view user,
                                 std::string_view pem = kDefaultPem, bool jsonldContext = true) {
  const std::string d(domain), u(user), root = "https://" + d + "/users/" + u;
  return "{" + std::string(jsonldContext ? kContextMember : "") + R"("id":")" + root +
         R"(","type":"Person","url":"https://)" + d + "/@" + u + R"(","name":")" + u + "\"" +
         (u.empty() ? "" : R"(,"preferredUsername":")" + u + "\"") + R"(,"publicKey":{"id":")" +
         root + R"(#main-key","owner":")" + root + R"(","publicKeyPem":")" + std::string(pem) +
         R"("},"inbox":")" + root + R"(/inbox","outbox":")" + root + R"(/outbox","followers":")" +
         root + R"(/followers","following":")" + root +
         R"(/following","endpoints":{"sharedInbox":"https://)" + d + R"(/inbox"}})";
}

// The account's JSON Resource Descriptor, for a user name and domain that need no escaping.
inline std::string Descriptor(std::string_view user, std::string_view domain) {
  const std::string u(user), d(domain);
  return R"({"subject":"acct:)" + u + "@" + d +
         R"(","links":[{"rel":"self","type":"application/activity+json","href":"https://)" + d +
         "/users/" + u + R"("}]})";
}

// The body of every 404 answer an endpoint writes.
inline constexpr std::string_view kErrorDocument = R"({"error": "account not found"})";

}  // namespace testsupport
