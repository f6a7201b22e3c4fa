#include "app/prepared.h"

#include <cstring>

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

// A name escaped to more than this is not kept in the thread's buffer for the next request.
constexpr std::size_t kKeptNameBytes = 4096;

// Copies `n` bytes to `to` and returns the end. Pieces of the template and user names are
// mostly under 64 bytes: a few overlapping fixed-size copies cover them without a call.
inline char* Copy(char* to, const char* from, std::size_t n) {
  if (n > 64) {
    std::memcpy(to, from, n);
  } else if (n > 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + 16, from + 16, 16);
    std::memcpy(to + n - 32, from + n - 32, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
  return to + n;
}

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
  for (std::size_t at = doc.find(kMarker); at != std::string::npos; at = doc.find(kMarker, from)) {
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
  // The name is escaped once (most need no escape at all), then the document is laid out in
  // place: its size is known, and the pieces are short, so copies the compiler inlines beat
  // appending them one by one.
  thread_local std::string escaped;
  std::string_view name = userID;
  if (json::PlainPrefix(userID) != userID.size()) {
    escaped.clear();
    json::AppendEscaped(userID, escaped);
    name = escaped;
  }
  out.resize(text_.size() + cuts_.size() * name.size());
  char* to = out.data();
  std::size_t from = 0;
  for (const std::size_t cut : cuts_) {
    to = Copy(to, text_.data() + from, cut - from);
    to = Copy(to, name.data(), name.size());
    from = cut;
  }
  Copy(to, text_.data() + from, text_.size() - from);
  if (escaped.capacity() > kKeptNameBytes) std::string().swap(escaped);
}

}  // namespace app
