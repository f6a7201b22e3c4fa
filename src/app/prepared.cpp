#include "app/prepared.h"

#include "json/encoder.h"

namespace app {
namespace {

// Stands for the user name while the template is made. Any text would do that the domain and
// the key do not hold; the probes below tell when one does.
constexpr std::string_view kMarker = "{{user}}";

// Names the template must give the record path's bytes for. After the marker, a name of
// another length; one with escapes (and capitals and a space, which a record path that changed
// the name would not keep); and names that would complete a UTF-8 sequence cut off before a cut
// or be completed by continuation bytes after it, were the bytes beside a cut not ASCII (a
// second byte of 0x80 or 0xA0 between them fits every lead byte; 0xC2 takes any continuation).
constexpr std::string_view kProbes[] = {
    "a",
    "Al ice<&>\"\\\x01\x7f",
    "\x80\x80\x80x\xC2",
    "\xA0\x80\x80x\xC2",
};

}  // namespace

Encoded PrepareDescriptor(const finger::Webfinger& wf) {
  // wf.Names(wf.accountName) always holds, so this is the descriptor of every admitted name.
  const base::Result<finger::Resource> looked = wf.FingerResource(wf.accountName);
  Encoded e;
  e.failed = looked.error || json::Encode(looked.value, e.bytes);
  if (e.failed) e.bytes.clear();
  return e;
}

ActorTemplate::ActorTemplate(const profile::ProfileProvider& pp) {
  std::string doc;
  if (json::Encode(pp.Get(kMarker).value, doc)) return;
  std::size_t from = 0;
  for (std::size_t at = doc.find(kMarker); at != std::string::npos;
       at = doc.find(kMarker, from)) {
    text_.append(doc, from, at - from);
    cuts_.push_back(text_.size());
    from = at + kMarker.size();
  }
  text_.append(doc, from);

  ready_ = true;
  std::string got, want;
  for (std::string_view probe : kProbes) {
    Fill(probe, got);
    want.clear();
    if (json::Encode(pp.Get(probe).value, want) || got != want) {
      ready_ = false;
      return;
    }
  }
}

void ActorTemplate::Fill(std::string_view userID, std::string& out) const {
  out.clear();
  std::size_t from = 0;
  std::size_t nameAt = 0;
  std::size_t nameSize = 0;
  for (std::size_t i = 0; i < cuts_.size(); ++i) {
    out.append(text_, from, cuts_[i] - from);
    from = cuts_[i];
    if (i == 0) {
      nameAt = out.size();
      json::AppendEscaped(userID, out);
      nameSize = out.size() - nameAt;
      // Room for the rest, so that copying the name from `out` into `out` never moves it.
      out.reserve(out.size() + (cuts_.size() - 1) * nameSize + (text_.size() - from));
    } else {
      out.append(out.data() + nameAt, nameSize);
    }
  }
  out.append(text_, from);
}

}  // namespace app
