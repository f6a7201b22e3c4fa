#pragma once
// The two documents made ready at start-up, so that a request costs only what varies between
// requests. Both are taken from the record path (FingerResource, Get and the encoder), which
// stays their definition; fuzz/prepared_documents_fuzz.cpp holds the two ways against each
// other for arbitrary names.
//
// The descriptor is the same for every name the account answers to, so it is encoded once.
// The actor document differs between requests only in the user name, which stands in it
// between ASCII text, and escaping a text cut next to an ASCII byte gives the same bytes piece
// by piece as whole: so it is encoded once for a marker name and cut there, and a request
// fills the cuts with its name, escaped once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "finger/webfinger.h"
#include "profile/profile.h"

namespace app {

// An encoded document: its bytes, or the encoder's failure.
struct Encoded {
  std::string bytes;
  bool failed = false;
};

// The descriptor that wf.FingerResource gives for any name wf.Names admits, encoded.
[[nodiscard]] Encoded PrepareDescriptor(const finger::Webfinger& wf);

// The actor document of `pp` with the user name left out.
class ActorTemplate {
 public:
  // Encodes pp.Get for a marker name and cuts the document where the marker stands. Ready()
  // only when the template then gives the record path's bytes for a set of probe names made
  // to break what it relies on: the marker standing nowhere else (in the domain, say), the name
  // taken unchanged, and ASCII bytes on both sides of every cut.
  explicit ActorTemplate(const profile::ProfileProvider& pp);

  [[nodiscard]] bool Ready() const { return ready_; }

  // Replaces `out` with the encoded pp.Get(userID). Only for a template that is Ready() and a
  // non-empty `userID` that does not point into `out` (an empty name changes which members are
  // written). Allocates nothing once `out` has the room.
  void Fill(std::string_view userID, std::string& out) const;

 private:
  std::string text_;               // the document without the name
  std::vector<std::size_t> cuts_;  // where in text_ the escaped name goes, ascending
  bool ready_ = false;
};

}  // namespace app
