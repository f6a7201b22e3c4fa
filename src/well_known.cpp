// signpost_well_known: writes the files a host that can only serve files needs when the account's
// handle is on one host and the service on another (account.h's kWebDomain set): the account's
// descriptor, byte for byte what the service answers, for the handle's host to serve at
// /.well-known/webfinger, and the host-meta document (RFC 6415) whose lrdd template names the
// service's host, for both hosts' proxies to serve at /.well-known/host-meta.
// Usage: signpost_well_known DIR (writes DIR/webfinger and DIR/host-meta).

#include <cstdio>
#include <string>
#include <string_view>

#include "account.h"
#include "finger/webfinger.h"
#include "json/encoder.h"

namespace {

bool WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !wrote) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: signpost_well_known DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const finger::Webfinger wf =
      finger::NewWebfinger(std::string(account::kUsername), std::string(account::kDomain),
                           std::string(account::kWebDomain));
  std::string descriptor;
  if (const base::Error err = json::Encode(wf.FingerResource(wf.accountName).value, descriptor)) {
    std::fprintf(stderr, "signpost_well_known: %s\n", err.text.c_str());
    return 1;
  }
  // The configure step admits only a bare host name, so the domain needs no XML escape.
  const std::string hostMeta =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<XRD xmlns=\"http://docs.oasis-open.org/ns/xri/xrd-1.0\">\n"
      "  <Link rel=\"lrdd\" template=\"https://" +
      std::string(wf.URLDomain()) +
      "/.well-known/webfinger?resource={uri}\"/>\n"
      "</XRD>\n";
  return WriteFile(dir + "/webfinger", descriptor) && WriteFile(dir + "/host-meta", hostMeta) ? 0
                                                                                              : 1;
}
