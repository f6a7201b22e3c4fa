// The handlers answer from documents prepared at start-up (app/prepared.h); the record path
// (FingerResource, Get and the encoder, through app::RecordPath and app::Answer) is their
// definition. For an account and a requested name taken from the input, both handlers must
// answer exactly as the record path does: status, calls, media type and every body byte.
// Also: the actor template is in use for every domain and key without braces (else the fast
// path would be lost without a sign), and the account check agrees with plain case folding.
//
// Input: a length byte and that many bytes of domain, a length byte and the account's user
// name, a length byte and the key text; the rest is the requested name. Lengths are taken
// modulo what is left; a missing part keeps the default account's.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/handlers.h"
#include "app/prepared.h"
#include "check.h"
#include "finger/webfinger.h"
#include "json/encoder.h"
#include "profile/profile.h"
#include "support/recorder.h"
#include "text/casefold.h"

namespace {

// Takes a length byte and that many bytes from the front of `in`, or keeps `fallback`.
std::string TakePart(std::string_view& in, std::string_view fallback) {
  if (in.empty()) return std::string(fallback);
  const std::size_t n = static_cast<unsigned char>(in[0]) % in.size();
  std::string part(in.substr(1, n));
  in.remove_prefix(1 + n);
  return part;
}

void CheckSame(const testsupport::Recorder& got, const testsupport::Recorder& want) {
  CHECK(got.status == want.status);
  CHECK(got.statusCalls == want.statusCalls);
  CHECK(got.writeCalls == want.writeCalls);
  CHECK(got.mediaType == want.mediaType);
  CHECK(got.mediaTypeCalls == want.mediaTypeCalls);
  CHECK(got.headers == want.headers);
  CHECK(got.headerAfterWrite == want.headerAfterWrite);
  CHECK(got.body == want.body);
}

// A query whose "resource" value decodes to exactly `value`.
std::string ResourceQuery(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string q = "resource=";
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    q += '%';
    q += kHex[b >> 4];
    q += kHex[b & 0xF];
  }
  return q;
}

// `name` with the letter case of its ASCII letters flipped where the bits of `pattern` say.
std::string FlipCase(std::string_view name, std::string_view pattern) {
  std::string out(name);
  for (std::size_t i = 0; i < out.size() && !pattern.empty(); ++i) {
    const char c = out[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && (static_cast<unsigned char>(pattern[i % pattern.size()]) & 1)) out[i] ^= 0x20;
  }
  return out;
}

void CheckDescriptor(const finger::Webfinger& wf, const http::Handler& handler,
                     std::string_view resource) {
  CHECK(wf.Names(resource) == text::EqualFold(wf.accountName, resource));
  const std::string target = "/.well-known/webfinger?" + ResourceQuery(resource);
  testsupport::TestRequest t("GET", target);
  testsupport::Recorder got, want;
  handler(got, t.request);
  std::string buffer;
  app::Answer(want, app::RecordPath(wf.FingerResource(resource), json::Encode, buffer),
              app::kDescriptorMediaType);
  CheckSame(got, want);
}

void CheckActor(const profile::ProfileProvider& pp, const http::Handler& handler,
                std::string_view user) {
  testsupport::TestRequest t("GET", "/users/x");
  t.request.params.pairs[0] = {"user", user};  // as the router captures it
  t.request.params.count = 1;
  testsupport::Recorder got, want;
  handler(got, t.request);
  std::string buffer;
  app::Answer(want, app::RecordPath(pp.Get(user), json::Encode, buffer), app::kActorMediaType);
  CheckSame(got, want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string domain = TakePart(in, "social.example");
  const std::string username = TakePart(in, "alice");
  const std::string pem = TakePart(in, profile::kDefaultPublicKeyPem);
  const std::string_view name = in;

  const finger::Webfinger wf = finger::NewWebfinger(username, domain);
  const profile::ProfileProvider pp = profile::NewProfileProvider(domain, pem);
  const http::Handler webfinger = app::WebFingerHandler(wf);
  const http::Handler actor = app::ProfileHandler(pp, wf.username);

  if (domain.find_first_of("{}") == std::string::npos &&
      pem.find_first_of("{}") == std::string::npos) {
    CHECK(app::ActorDocument(pp).Templated());
  }
  CheckActor(pp, actor, name);
  // The account's own user name, whose document is made whole at start-up.
  CheckActor(pp, actor, wf.username);
  CheckDescriptor(wf, webfinger, name);
  // A name the account answers to, so that the found branch is taken on every input.
  CheckDescriptor(wf, webfinger, FlipCase(wf.accountName, name));
  return 0;
}
