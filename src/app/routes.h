#pragma once
// The route table of the service: the two GET routes, in the order start-up registers them.

#include <string_view>

#include "finger/webfinger.h"
#include "profile/profile.h"
#include "router/router.h"

namespace app {

inline constexpr std::string_view kWebFingerPath = "/.well-known/webfinger";  // RFC 7033 s. 10.1
inline constexpr std::string_view kProfilePattern = "/users/{user}";

// Registers GET kWebFingerPath with WebFingerHandler(wf), then GET kProfilePattern with
// ProfileHandler(pp, wf.username). `wf` and `pp` must outlive `r`'s use as a handler.
void AddRoutes(router::Router& r, const finger::Webfinger& wf, const profile::ProfileProvider& pp);

}  // namespace app
