#include "http/worker.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/logging.h"

namespace http {
namespace {

// One read per readable connection. Ample for pipelined batches (16 requests are about 600
// bytes); a 1 MiB head takes 64 reads. The worker's answer buffer is trimmed back to this too.
constexpr std::size_t kReadBytes = 16 * 1024;
// Per-request storage that grew for an unusually large request is given back past these.
constexpr std::size_t kKeptHeaders = 256;
constexpr std::size_t kKeptPathBytes = 16 * 1024;
// RFC 9112 section 9.3 lets a server close rather than read an unwanted body; a remainder this
// large is not worth reading to keep the connection.
constexpr std::uint64_t kDiscardLimit = 262'144;
// Answers of one batch beyond this size are sent before the batch ends.
constexpr std::size_t kBatchOutBytes = 256 * 1024;
// A lingering close (write side shut, reading until the peer's EOF, so that unread request
// bytes do not turn the close into a reset that destroys the answer in flight) ends after
// this long or this many dropped bytes.
constexpr std::int64_t kLingerMs = 2000;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kStopToken = ~std::uint64_t{0};
// After connection state was freed, a worker idle this long hands free heap pages back.
constexpr int kTrimAfterIdleMs = 1000;
constexpr int kEventsPerWait = 256;

constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed";

std::int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

base::Error SystemError(const char* what) {
  char text[128];
  return base::MakeError(base::ErrorCode::kSystem,
                         std::string(what) + ": " + ::strerror_r(errno, text, sizeof text));
}

}  // namespace

Worker::Worker(const Handler& handler, ConnTable& table)
    : handler_(handler),
      table_(table),
      writer_(out_, date_, this),
      readBuffer_(static_cast<char*>(std::malloc(kReadBytes))) {
  if (readBuffer_ == nullptr) std::abort();
  request_.pathScratch = &pathScratch_;
  out_.Reserve(kReadBytes);
}

Worker::~Worker() {
  if (epoll_ >= 0) ::close(epoll_);
  if (stopEvent_ >= 0) ::close(stopEvent_);
  std::free(readBuffer_);
}

base::Error Worker::Init() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return SystemError("epoll_create1");
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) return SystemError("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopToken;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stopEvent_, &ev) < 0) return SystemError("epoll_ctl");
  return {};
}

void Worker::RequestStop() {
  std::uint64_t one = 1;
  ssize_t n = ::write(stopEvent_, &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

void Worker::Run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeout = !lingering_.empty() ? 250 : trimPending_ ? kTrimAfterIdleMs : -1;
    int n = ::epoll_wait(epoll_, events, kEventsPerWait, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // only a programming error makes epoll_wait fail otherwise
    }
    if (n == 0 && trimPending_ && lingering_.empty()) {
      // Idle after a burst: free blocks below live ones (fragments of buffers that served
      // slow or large requests) are returned too, which free() alone never does.
      trimPending_ = false;
#ifdef __GLIBC__
      ::malloc_trim(0);
#endif
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kStopToken) return;
      int fd = static_cast<int>(events[i].data.u64);
      ConnState* st = table_.Get(fd);
      if (st != nullptr && st->wantsOut) {
        OnWritable(fd, st);
      } else {
        OnReadable(fd);
      }
    }
    if (!lingering_.empty()) ExpireLingering();
  }
}

void Worker::OnReadable(int fd) {
  ConnState* st = table_.Get(fd);
  if (st != nullptr && st->lingering) {
    Linger(fd, *st);
    return;
  }
  ssize_t n = ::read(fd, readBuffer_, kReadBytes);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    Close(fd, st);
    return;
  }
  if (n == 0) {
    OnEof(fd, st);
    return;
  }
  if (st != nullptr && !st->in.empty()) {
    st->in.Append(readBuffer_, static_cast<std::size_t>(n));
    Serve(fd, st, st->in.data(), st->in.size(), true);
  } else {
    Serve(fd, st, readBuffer_, static_cast<std::size_t>(n), false);
  }
}

void Worker::OnEof(int fd, ConnState* st) {
  // The peer finished sending in the middle of a body: answer what the handler wrote, then
  // close. Any partial head is dropped.
  if (st != nullptr && st->held) {
    curFd_ = fd;
    cur_ = st;
    dead_ = false;
    AnswerWriter::FinishHeld(*st->held, true, date_, out_);
    st->held.reset();
    st->discarding = BodyKind::kNone;
    st->in.Release();
    Flush();
    Finalize(fd, st, After::kClose);
    return;
  }
  Close(fd, st);
}

void Worker::Serve(int fd, ConnState* st, const char* data, std::size_t size, bool fromSaved) {
  curFd_ = fd;
  cur_ = st;
  dead_ = false;
  std::size_t pos = 0;
  std::size_t scanned = 0;
  After after = Process(data, size, pos, scanned, fromSaved);
  st = cur_;
  if (after == After::kKeep && !dead_) {
    if (fromSaved) {
      st->in.Consume(pos);
      if (st->in.empty()) st->in.Release();
    } else if (pos < size) {
      st = &Ensure();
      st->in.Append(data + pos, size - pos);
    }
    if (st != nullptr) st->scanned = scanned;
  } else if (st != nullptr) {
    st->in.Release();
  }
  Flush();
  out_.Trim(kReadBytes);
  Finalize(fd, cur_, after);
}

void Worker::Finalize(int fd, ConnState* st, After after) {
  if (dead_) {
    Close(fd, st);
    return;
  }
  if (after != After::kKeep) {
    if (st != nullptr && !st->out.empty()) {
      st->closeAfterOut = true;
      st->lingerAfterOut = after == After::kLinger;
      WantOut(fd, *st, true);
      return;
    }
    if (after == After::kLinger) {
      StartLinger(fd, st);
    } else {
      Close(fd, st);
    }
    return;
  }
  if (st != nullptr && !st->out.empty()) {
    WantOut(fd, *st, true);
    return;
  }
  Settle(fd, st);
}

Worker::After Worker::Process(const char* data, std::size_t size, std::size_t& pos,
                              std::size_t& scanned, bool fromSaved) {
  for (;;) {
    ConnState* st = cur_;
    if (st != nullptr && st->discarding != BodyKind::kNone) {
      BodyStep step = DiscardBody(*st, data, size, pos);
      if (step == BodyStep::kMore) return After::kKeep;
      if (step == BodyStep::kBad) {
        // Malformed framing before the answer went out: the 400 answer takes its place.
        if (st->held) {
          st->held.reset();
          out_.Append(ErrorAnswer(ParseStatus::kBadRequest));
        }
        return After::kLinger;
      }
      bool tooLong = step == BodyStep::kTooLong;
      bool keep = st->keepAfterBody && !tooLong;
      if (st->held) {
        keep = AnswerWriter::FinishHeld(*st->held, tooLong, date_, out_).keepOpen;
        st->held.reset();
      }
      if (!keep) return tooLong ? After::kLinger : After::kClose;
    }
    if (pos == size) return After::kKeep;
    // While earlier answers wait for the socket, later requests wait too: order is kept and
    // the output of one connection stays bounded.
    if (st != nullptr && !st->out.empty()) return After::kKeep;

    std::string_view input(data + pos, size - pos);
    ParseResult r = ParseRequestHead(input, fromSaved && pos == 0 ? st->scanned : 0, head_,
                                     headers_);
    switch (r.status) {
      case ParseStatus::kComplete:
        break;
      case ParseStatus::kIncomplete:
        if (input.size() > kMaxHeadBytes) {
          out_.Append(ErrorAnswer(ParseStatus::kHeadTooLarge));
          return After::kLinger;
        }
        scanned = r.scanned;
        return After::kKeep;
      case ParseStatus::kBadRequest:
      case ParseStatus::kNotImplemented:
      case ParseStatus::kVersionNotSupported:
      case ParseStatus::kHeadTooLarge:
        out_.Append(ErrorAnswer(r.status));
        return After::kLinger;
    }
    pos += r.consumed;
    After after = Answer(data, size, pos);
    if (after != After::kKeep || dead_) return dead_ ? After::kClose : after;
    if (out_.size() >= kBatchOutBytes) Flush();
  }
}

Worker::After Worker::Answer(const char* data, std::size_t size, std::size_t& pos) {
  const RequestHead& h = head_;
  bool hasBody = h.body == BodyKind::kChunked || (h.body == BodyKind::kLength && h.contentLength > 0);
  AnswerContext context;
  context.versionMinor = h.versionMinor;
  context.headMethod = h.method == "HEAD";
  context.closeToken = h.connectionClose;
  context.keepAliveToken = h.connectionKeepAlive;
  // No "100 Continue" is ever sent, so a client that waits for one sends its body late or
  // never: the connection cannot be reused safely.
  context.forcedClose = h.expectContinue && h.versionMinor >= 1 && hasBody;
  writer_.Begin(context);

  if (h.method == "OPTIONS" && h.target == "*") {
    // RFC 9110 section 9.3.7: a question about the server itself; an empty 200 answers it.
  } else {
    request_.method = h.method;
    request_.target = h.target;
    request_.path = h.path;
    request_.rawQuery = h.rawQuery;
    request_.versionMinor = h.versionMinor;
    request_.headers = std::span<const Header>(headers_.data(), headers_.size());
    request_.params.count = 0;
    handler_(writer_, request_);
    if (pathScratch_.capacity() > kKeptPathBytes) std::string().swap(pathScratch_);
  }
  if (headers_.capacity() > kKeptHeaders) std::vector<Header>().swap(headers_);
  if (!h.rawQuery.empty() && std::memchr(h.rawQuery.data(), ';', h.rawQuery.size()) != nullptr) {
    logging::Print(kSemicolonWarning);
  }
  if (dead_) return After::kClose;

  // The body is never handed on, but framed so that the next request is found.
  bool unread = false;
  bool forced = false;
  bool wait = false;
  std::uint64_t left = 0;
  ChunkedDecoder chunked;
  std::uint64_t chunkedSeen = 0;
  std::size_t available = size - pos;
  if (h.body == BodyKind::kLength) {
    std::uint64_t take = std::min<std::uint64_t>(h.contentLength, available);
    pos += static_cast<std::size_t>(take);
    left = h.contentLength - take;
    if (left > 0) {
      unread = true;
      if (left >= kDiscardLimit) forced = true;
      else wait = true;
    }
  } else if (h.body == BodyKind::kChunked) {
    ChunkStep step = chunked.Feed({data + pos, available});
    pos += step.consumed;
    chunkedSeen = step.consumed;
    if (step.status == ChunkStatus::kBad) {
      if (writer_.HeadSent()) {
        writer_.Finish(true);
      } else {
        out_.Append(ErrorAnswer(ParseStatus::kBadRequest));
      }
      return After::kLinger;
    }
    if (step.status == ChunkStatus::kMore) {
      unread = true;
      if (chunkedSeen > kDiscardLimit) forced = true;
      else wait = true;
    }
  }
  if (context.forcedClose || (wait && !writer_.Preview().keepOpen)) wait = false;

  if (wait) {
    ConnState& st = Ensure();
    st.discarding = h.body;
    st.bodyLeft = left;
    st.chunked = chunked;
    st.chunkedSeen = chunkedSeen;
    if (writer_.HeadSent()) {
      st.keepAfterBody = writer_.Finish(false).keepOpen;
    } else {
      // The head waits until the body is gone (its Connection line depends on it).
      st.held = std::make_unique<HeldAnswer>();
      writer_.Hold(*st.held);
    }
    return After::kKeep;
  }
  ConnectionDecision d = writer_.Finish(forced);
  if (dead_) return After::kClose;
  if (d.keepOpen) return After::kKeep;
  return unread ? After::kLinger : After::kClose;
}

Worker::BodyStep Worker::DiscardBody(ConnState& st, const char* data, std::size_t size,
                                     std::size_t& pos) {
  std::size_t available = size - pos;
  if (st.discarding == BodyKind::kLength) {
    std::uint64_t take = std::min<std::uint64_t>(st.bodyLeft, available);
    pos += static_cast<std::size_t>(take);
    st.bodyLeft -= take;
    if (st.bodyLeft > 0) return BodyStep::kMore;
    st.discarding = BodyKind::kNone;
    return BodyStep::kDone;
  }
  ChunkStep step = st.chunked.Feed({data + pos, available});
  pos += step.consumed;
  st.chunkedSeen += step.consumed;
  if (step.status == ChunkStatus::kMore && st.chunkedSeen <= kDiscardLimit) return BodyStep::kMore;
  st.discarding = BodyKind::kNone;
  if (step.status == ChunkStatus::kBad) return BodyStep::kBad;
  if (step.status == ChunkStatus::kDone) return BodyStep::kDone;
  return BodyStep::kTooLong;
}

ConnState& Worker::Ensure() {
  if (cur_ == nullptr) {
    cur_ = new ConnState();
    table_.Set(curFd_, cur_);
  }
  return *cur_;
}

bool Worker::Flush() {
  if (dead_) {
    out_.Clear();
    return false;
  }
  if (out_.empty()) return true;
  if (cur_ != nullptr && !cur_->out.empty()) {
    cur_->out.Append(out_.view());
    out_.Clear();
    return true;
  }
  ssize_t n = ::send(curFd_, out_.data(), out_.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      dead_ = true;
      writer_.MarkBroken();
      out_.Clear();
      return false;
    }
    n = 0;
  }
  std::size_t sent = static_cast<std::size_t>(n);
  if (sent < out_.size()) {
    ConnState& st = Ensure();
    st.out.Append(out_.data() + sent, out_.size() - sent);
    st.outSent = 0;
  }
  out_.Clear();
  return true;
}

void Worker::OnWritable(int fd, ConnState* st) {
  ssize_t n = ::send(fd, st->out.data() + st->outSent, st->out.size() - st->outSent, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    Close(fd, st);
    return;
  }
  st->outSent += static_cast<std::size_t>(n);
  if (st->outSent < st->out.size()) return;
  st->out.Release();
  st->outSent = 0;
  if (st->closeAfterOut) {
    if (st->lingerAfterOut) {
      StartLinger(fd, st);
    } else {
      Close(fd, st);
    }
    return;
  }
  WantOut(fd, *st, false);
  // Serve the requests that waited for the socket to drain.
  if (!st->in.empty() && st->discarding == BodyKind::kNone) {
    Serve(fd, st, st->in.data(), st->in.size(), true);
    return;
  }
  Settle(fd, st);
}

void Worker::WantOut(int fd, ConnState& st, bool out) {
  if (st.wantsOut == out) return;
  epoll_event ev{};
  ev.events = out ? EPOLLOUT : EPOLLIN;
  ev.data.u64 = static_cast<std::uint64_t>(fd);
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) st.wantsOut = out;
}

void Worker::StartLinger(int fd, ConnState* st) {
  if (::shutdown(fd, SHUT_WR) < 0) {
    Close(fd, st);
    return;
  }
  if (st == nullptr) {
    st = new ConnState();
    table_.Set(fd, st);
  }
  WantOut(fd, *st, false);
  st->in.Release();
  st->out.Release();
  st->held.reset();
  st->discarding = BodyKind::kNone;
  st->lingering = true;
  st->lingerDeadlineMs = NowMs() + kLingerMs;
  st->lingerBytes = 0;
  lingering_.push_back(fd);
}

void Worker::Linger(int fd, ConnState& st) {
  ssize_t n = ::read(fd, readBuffer_, kReadBytes);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) {
    st.lingerBytes += static_cast<std::size_t>(n);
    if (st.lingerBytes <= kLingerBytes) return;
  }
  Close(fd, &st);
}

void Worker::ExpireLingering() {
  std::int64_t now = NowMs();
  for (std::size_t i = 0; i < lingering_.size();) {
    int fd = lingering_[i];
    ConnState* st = table_.Get(fd);
    if (st == nullptr || !st->lingering) {  // closed already by other means
      lingering_[i] = lingering_.back();
      lingering_.pop_back();
      continue;
    }
    if (st->lingerDeadlineMs > now) {
      ++i;
      continue;
    }
    Close(fd, st);  // removes lingering_[i]
  }
}

void Worker::Close(int fd, ConnState* st) {
  if (st != nullptr && st->lingering) {
    auto it = std::find(lingering_.begin(), lingering_.end(), fd);
    if (it != lingering_.end()) {
      *it = lingering_.back();
      lingering_.pop_back();
    }
  }
  if (cur_ == st) cur_ = nullptr;
  if (st != nullptr) trimPending_ = true;
  table_.Clear(fd);
  ::close(fd);
}

void Worker::Settle(int fd, ConnState* st) {
  if (st != nullptr && st->Idle()) {
    // Nothing waits: the connection goes back to costing only its table slot.
    if (cur_ == st) cur_ = nullptr;
    table_.Set(fd, nullptr);
    delete st;
    trimPending_ = true;
  }
}

}  // namespace http
