#include "app/prepared.h"

#include "app/short_copy.h"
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

}  // namespace

DescriptorDocument::DescriptorDocument(const finger::Webfinger& wf) : wf_(&wf) {
  // wf.Names(wf.accountName) always holds, so this is the descriptor of every admitted name.
  const Bytes encoded = RecordPath(wf.FingerResource(wf.accountName), json::Encode, bytes_);
  failed_ = encoded.error.code;
  if (encoded.error) bytes_.clear();
}

Bytes DescriptorDocument::For(std::string_view resource) const {
  if (!wf_->Names(resource)) return {{}, {base::ErrorCode::kNotFound, {}}};
  if (failed_ != base::ErrorCode::kNone) return {{}, {failed_, {}}};
  return {bytes_, {}};
}

ActorDocument::ActorDocument(const profile::ProfileProvider& pp, std::string_view account)
    : pp_(&pp), templated_(MakeTemplate()) {
  if (account.empty()) return;
  std::string made;
  if (For(account, made).error) return;
  own_ = std::move(made);
  account_ = account;
}

bool ActorDocument::MakeTemplate() {
  std::string doc;
  if (RecordPath(pp_->Get(kMarker), json::Encode, doc).error) return false;
  std::size_t from = 0;
  for (std::size_t at = doc.find(kMarker); at != std::string::npos; at = doc.find(kMarker, from)) {
    text_.append(doc, from, at - from);
    cuts_.push_back(text_.size());
    from = at + kMarker.size();
  }
  text_.append(doc, from);

  std::string got, want;
  for (std::string_view probe : kProbes) {
    Fill(probe, got);
    const Bytes wanted = RecordPath(pp_->Get(probe), json::Encode, want);
    if (wanted.error || got != wanted.value) return false;
  }
  return true;
}

Bytes ActorDocument::For(std::string_view user, std::string& buffer) const {
  if (!own_.empty() && user == account_) return {own_, {}};
  if (!templated_ || user.empty()) return RecordPath(pp_->Get(user), json::Encode, buffer);
  Fill(user, buffer);
  return {buffer, {}};
}

void ActorDocument::Fill(std::string_view user, std::string& out) const {
  // The name is escaped once (most need no escape at all), then the document is laid out in
  // place: its size is known, and the pieces are short, so copies the compiler inlines beat
  // appending them one by one.
  thread_local std::string escaped;
  std::string_view name = user;
  if (json::PlainPrefix(user) != user.size()) {
    escaped.clear();
    json::AppendEscaped(user, escaped);
    name = escaped;
  }
  out.resize(text_.size() + cuts_.size() * name.size());
  char* to = out.data();
  std::size_t from = 0;
  for (const std::size_t cut : cuts_) {
    to = CopyShort(to, text_.data() + from, cut - from);
    to = CopyShort(to, name.data(), name.size());
    from = cut;
  }
  CopyShort(to, text_.data() + from, text_.size() - from);
  if (escaped.capacity() > kKeptNameBytes) std::string().swap(escaped);
}

}  // namespace app
