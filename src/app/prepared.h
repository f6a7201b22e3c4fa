#pragma once
// The two documents, each made ready at start-up so that a request costs only what varies
// between requests, and each choosing per request between what it prepared and the record path
// (the lookup and the encoder), which stays its definition: fuzz/prepared_documents_fuzz.cpp
// holds the two against each other for arbitrary names.
//
// The descriptor is the same for every name the account answers to, so it is encoded once.
// The actor document differs between requests only in the user name, which stands in it
// between ASCII text, and escaping a text cut next to an ASCII byte gives the same bytes piece
// by piece as whole: so it is encoded once for a marker name and cut there, and a request
// fills the cuts with its name, escaped once. The account's own name, which nearly every
// request asks for, has its document made whole at start-up, as the descriptor is.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "finger/webfinger.h"
#include "profile/profile.h"

namespace app {

// A document for one request: its bytes, or why there are none: kNotFound when the lookup
// failed, kEncoding when the encoder did. The error's text is for the log only.
using Bytes = base::Result<std::string_view>;

// Appends the JSON of a record to `out`, or fails.
template <class Record>
using Encoder = base::Error (*)(const Record&, std::string& out);

// The record path: replaces `buffer` with encode(looked.value) and returns a view of it (valid
// until `buffer` changes). A failed lookup gives kNotFound and the encoder is not asked; a
// failed encoder gives kEncoding and an empty view. The encoder is a parameter so that a test
// can make it fail: json::Encode never fails on this service's records.
template <class Record>
Bytes RecordPath(const base::Result<Record>& looked, std::type_identity_t<Encoder<Record>> encode,
                 std::string& buffer) {
  if (looked.error) return {{}, {base::ErrorCode::kNotFound, {}}};
  buffer.clear();
  base::Error failed = encode(looked.value, buffer);
  if (failed) return {{}, {base::ErrorCode::kEncoding, std::move(failed.text)}};
  return {buffer, {}};
}

// The descriptor of `wf`'s account, encoded once.
class DescriptorDocument {
 public:
  // Encodes wf.FingerResource(wf.accountName), which is the descriptor of every name wf.Names
  // admits. Keeps a reference to `wf`, which must outlive this object and stay unchanged.
  explicit DescriptorDocument(const finger::Webfinger& wf);

  // Returns what RecordPath(wf.FingerResource(resource), json::Encode, ...) gives, without
  // looking up or encoding anything: the view lives as long as this object. Allocates nothing.
  [[nodiscard]] Bytes For(std::string_view resource) const;

 private:
  const finger::Webfinger* wf_;
  std::string bytes_;                                // the encoded descriptor
  base::ErrorCode failed_ = base::ErrorCode::kNone;  // why there are no bytes_
};

// The actor document of `pp`, made ready as a template with the user name left out.
class ActorDocument {
 public:
  // Encodes pp.Get for a marker name and cuts the document where the marker stands. The
  // template is used only when it then gives the record path's bytes for a set of probe names
  // made to break what it relies on: the marker standing nowhere else (in the domain, say), the
  // name taken unchanged, and ASCII bytes on both sides of every cut. When `account` is not
  // empty, its document is made here too. Keeps a reference to `pp`, which must outlive this
  // object and stay unchanged.
  explicit ActorDocument(const profile::ProfileProvider& pp, std::string_view account = {});

  // Whether requests are answered through the template. When not, each takes the record path.
  [[nodiscard]] bool Templated() const { return templated_; }

  // Returns what RecordPath(pp.Get(user), json::Encode, buffer) gives, through the template
  // when Templated() and `user` is not empty (an empty name changes which members are
  // written). `user` must not point into `buffer`. For the account's own name the view is of
  // the document made at start-up and `buffer` is left alone. Through the template it allocates
  // nothing once `buffer` (and, for a name that needs escaping, the thread's escape buffer) has
  // the room.
  [[nodiscard]] Bytes For(std::string_view user, std::string& buffer) const;

 private:
  // Cuts the template out of the marker name's document (text_, cuts_); whether it passed the
  // probes.
  bool MakeTemplate();
  // Replaces `out` with the template filled with `user`.
  void Fill(std::string_view user, std::string& out) const;

  const profile::ProfileProvider* pp_;
  std::string text_;               // the document without the name
  std::vector<std::size_t> cuts_;  // where in text_ the escaped name goes, ascending
  bool templated_ = false;
  std::string account_;  // the name whose document is made whole
  std::string own_;      // its document; empty when there is none
};

}  // namespace app
