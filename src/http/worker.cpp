// One worker loop: accepting, reading, answering through the handler, writing, lingering and
// closing, for the connections of one listener (worker.h; the phases are drawn in connection.h).
#include "http/worker.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/handoff.h"
#include "http/system_error.h"
#include "logging/logging.h"

namespace http {
namespace {

// One read per readable connection. Ample for pipelined batches (16 requests are about 600
// bytes); a 1 MiB head takes 64 reads.
constexpr std::size_t kReadBytes = 16 * 1024;
constexpr std::size_t kPageBytes = 4096;
// Answers of one batch beyond this size are sent before the batch ends.
constexpr std::size_t kBatchOutBytes = 256 * 1024;
// A lingering close (write side shut, reading until the peer's EOF, so that unread request
// bytes do not turn the close into a reset that destroys the answer in flight) ends after
// this long or this many dropped bytes; the loop looks at the deadlines this often meanwhile.
constexpr std::int64_t kLingerMs = 2000;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr int kLingerCheckMs = 250;
constexpr std::uint64_t kStopToken = ~std::uint64_t{0};
constexpr std::uint64_t kListenToken = kStopToken - 1;
// Connections taken per readiness of the listener before the loop serves its others again.
constexpr int kAcceptBatch = 64;
constexpr int kEventsPerWait = 256;

constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed";

// Lingering and the give-back need no more than the coarse clock's few milliseconds, and it
// costs no system call.
std::int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Failures that pass with time: out of descriptors, buffers or memory for the moment, or an
// interrupted call. Accepting is retried after a growing pause.
bool Temporary(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
         error == EINTR;
}

}  // namespace

class Worker::AnswerFlusher final : public Flusher {
 public:
  AnswerFlusher(Worker& worker, Conn& c) : worker_(worker), c_(c) {}
  bool Flush() override { return worker_.Send(c_); }

 private:
  Worker& worker_;
  Conn& c_;
};

Worker::Worker(const Handler& handler, ConnTable& table, AcceptBackoff& backoff,
               std::string address)
    : handler_(handler),
      table_(table),
      backoff_(backoff),
      address_(std::move(address)),
      writer_(out_, date_),
      // Mapped on its own, so that its pages can be given back without freeing it.
      readBuffer_(static_cast<char*>(::mmap(nullptr, kReadBytes, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {
  if (readBuffer_ == MAP_FAILED) std::abort();
  request_.pathScratch = &pathScratch_;
  out_.reserve(memory::kKeptAnswerBytes);
}

Worker::~Worker() {
  if (epoll_ >= 0) ::close(epoll_);
  if (stopEvent_ >= 0) ::close(stopEvent_);
  ::munmap(readBuffer_, kReadBytes);
}

base::Error Worker::Init(int listenFd) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return SystemError("epoll_create1", errno);
  stopEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopEvent_ < 0) return SystemError("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopToken;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stopEvent_, &ev) < 0) {
    return SystemError("epoll_ctl", errno);
  }
  listenFd_ = listenFd;
  ev.data.u64 = kListenToken;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &ev) < 0) {
    return SystemError("epoll_ctl", errno);
  }
  return {};
}

void Worker::RequestStop() {
  std::uint64_t one = 1;
  ssize_t n = ::write(stopEvent_, &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

base::Error Worker::Run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int n = ::epoll_wait(epoll_, events, kEventsPerWait, WaitTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // only a programming error makes epoll_wait fail otherwise
    }
    for (int i = 0; i < n; ++i) {
      std::uint64_t token = events[i].data.u64;
      if (token == kStopToken) return {};
      if (token == kListenToken) {
        if (base::Error e = AcceptConnections()) return e;
        continue;
      }
      Conn c{static_cast<int>(token), table_.Get(static_cast<int>(token))};
      switch (c.st != nullptr ? c.st->phase : Phase::kReading) {
        case Phase::kWaitingToWrite: OnWritable(c); break;
        case Phase::kLingering: OnLingering(c); break;
        case Phase::kReading:
        case Phase::kDiscarding: OnReadable(c); break;
        case Phase::kClosed: break;  // never a connection's phase
      }
    }
    if (!lingering_.empty()) ExpireLingering();
    if (acceptResumeUs_ != 0 && backoff_.Now() >= acceptResumeUs_) {
      acceptResumeUs_ = 0;
      WatchListener(true);
      if (base::Error e = AcceptConnections()) return e;
    }
    if (giveBack_.Pending() && lingering_.empty() && acceptResumeUs_ == 0 &&
        giveBack_.Due(NowMs())) {
      GiveMemoryBack();
    }
  }
}

int Worker::WaitTimeoutMs() const {
  // A give-back waits for the loop to wake anyway; it is due at most a second after this.
  int timeout = !lingering_.empty()   ? kLingerCheckMs
                : giveBack_.Pending() ? memory::GiveBack::kDelayMs
                                      : -1;
  if (acceptResumeUs_ != 0) {
    // Rounded up: a wait that ends before the step does would only wait again.
    const std::int64_t left =
        (std::max<std::int64_t>(acceptResumeUs_ - backoff_.Now(), 0) + 999) / 1000;
    if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
  }
  return timeout;
}

// ---------------------------------------------------------------------------------------------
// Accepting

base::Error Worker::AcceptConnections() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const AcceptBackoff::Ticket ticket = backoff_.Before();
    if (ticket.pausedUntilUs != 0) {  // another loop's step: every loop waits it out
      PauseAccepting(ticket.pausedUntilUs);
      return {};
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return {};
      if (e == ECONNABORTED) continue;
      if (Temporary(e)) {
        PauseAccepting(backoff_.Failed(e));
        return {};
      }
      return SystemError("accept tcp " + address_, e);
    }
    backoff_.Succeeded(ticket);
    if (!table_.Open(fd)) {
      ::close(fd);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(fd);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
      table_.Clear(fd);
      ::close(fd);
    }
  }
  return {};
}

void Worker::PauseAccepting(std::int64_t untilUs) {
  // The listener is left alone for the delay; this loop serves its connections meanwhile.
  acceptResumeUs_ = untilUs;
  WatchListener(false);
}

void Worker::WatchListener(bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenToken;
  (void)::epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd_, &ev);
}

// ---------------------------------------------------------------------------------------------
// Reading and serving

void Worker::OnReadable(Conn& c) {
  // recv rather than read: the socket's own path, without the file layers read goes through.
  ssize_t n = ::recv(c.fd, readBuffer_, kReadBytes, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    Move(c, Transition::kClose);
    return;
  }
  if (n == 0) {
    OnPeerEof(c);
    return;
  }
  // A read beyond the first page has touched more of the read buffer than requests usually do.
  if (static_cast<std::size_t>(n) > kPageBytes) ScheduleGiveBack();
  ServeArrived(c, static_cast<std::size_t>(n));
}

void Worker::OnPeerEof(Conn& c) {
  // The peer finished sending in the middle of a body: answer what the handler wrote, then
  // close. Any partial head is dropped.
  if (c.st != nullptr && c.st->held) {
    EngineResponseWriter::FinishHeld(*c.st->held, Closing::kForced, date_, out_);
    c.st->held.reset();
    c.st->in.Release();
    Send(c);
    OnServed(c, Phase::kClosed);
    return;
  }
  Move(c, Transition::kClose);
}

void Worker::ServeArrived(Conn& c, std::size_t n) {
  // Served in place when nothing was kept, the common case; otherwise after what was kept.
  Input in{readBuffer_, n, false};
  if (c.st != nullptr && !c.st->in.empty()) {
    c.st->in.Append(readBuffer_, n);
    in = Input{c.st->in.data(), c.st->in.size(), true};
  }
  Phase next = ServeRequests(c, in);
  const bool staying = next == Phase::kReading || next == Phase::kDiscarding;
  if (staying && !c.dead) {
    // What is left is an unfinished head, or requests that wait for the socket to drain.
    if (in.saved) {
      c.st->in.Consume(in.pos);
      if (c.st->in.empty()) c.st->in.Release();
    } else if (in.pos < in.size) {
      StateOf(c).in.Append(in.Rest());
    }
    if (c.st != nullptr) c.st->scanned = in.scanned;
  } else if (c.st != nullptr) {
    c.st->in.Release();
  }
  Send(c);
  // Grown for a large answer or batch: back to its usual room.
  if (memory::KeepRoom(out_, memory::kKeptAnswerBytes, memory::kKeptAnswerBytes)) {
    ScheduleGiveBack();
  }
  OnServed(c, next);
}

Phase Worker::ServeRequests(Conn& c, Input& in) {
  for (;;) {
    if (c.st != nullptr && c.st->phase == Phase::kDiscarding) {
      Phase next = DiscardBody(c, in);
      if (next != Phase::kReading) return next;
    }
    if (in.pos == in.size) return Phase::kReading;
    // While earlier answers wait for the socket, later requests wait too: order is kept and
    // the output of one connection stays bounded.
    if (c.st != nullptr && !c.st->out.empty()) return Phase::kReading;

    const std::size_t resumeAt = in.saved && in.pos == 0 ? c.st->scanned : 0;
    if (memory::KeepRoom(headers_, memory::kFirstHeaders, memory::kKeptHeaders)) {
      ScheduleGiveBack();
    }
    ParseResult r = ParseRequestHead(in.Rest(), resumeAt, head_, headers_);
    if (r.status == ParseStatus::kIncomplete) {
      in.scanned = r.scanned;
      return Phase::kReading;
    }
    if (r.status != ParseStatus::kComplete) return Refuse(r.status);
    in.pos += r.consumed;
    Phase next = AnswerRequest(c, in);
    if (c.dead) return Phase::kClosed;
    if (next != Phase::kReading) return next;
    if (out_.size() >= kBatchOutBytes) Send(c);
  }
}

Phase Worker::DiscardBody(Conn& c, Input& in) {
  ConnState& st = *c.st;
  const DiscardStep step = st.body.Feed(in.Rest());
  in.pos += step.consumed;
  if (step.status == DiscardStatus::kMore) return Phase::kDiscarding;
  Move(c, Transition::kBodyEnded);
  std::unique_ptr<HeldAnswer> held = std::move(st.held);
  if (step.status == DiscardStatus::kBad) {
    // Malformed framing before the answer went out: the 400 answer takes its place.
    return held ? Refuse(ParseStatus::kBadRequest) : Phase::kLingering;
  }
  const Closing closing =
      step.status == DiscardStatus::kTooLong ? Closing::kForced : Closing::kAsRequested;
  const bool keep = held ? EngineResponseWriter::FinishHeld(*held, closing, date_, out_).keepOpen
                         : closing == Closing::kAsRequested;
  if (keep) return Phase::kReading;
  return closing == Closing::kForced ? Phase::kLingering : Phase::kClosed;
}

Phase Worker::AnswerRequest(Conn& c, Input& in) {
  // The body is never handed on, but skipped so that the next request is found. What of it has
  // arrived is skipped before the handler runs: a head composed while the handler runs (a long
  // answer) then knows whether the connection stays open, as one composed after it does.
  BodyDiscarder body(head_);
  const DiscardStep step = body.Feed(in.Rest());
  in.pos += step.consumed;
  AnswerContext context = AnswerContextFor(head_, body.HasBody());
  if (step.status == DiscardStatus::kTooLong) context.forcedClose = true;
  context.bodyPending = step.status == DiscardStatus::kMore || step.status == DiscardStatus::kBad;
  AnswerFlusher flusher(*this, c);
  writer_.Begin(context, &flusher);
  RunHandler();
  Phase next = Phase::kClosed;
  if (c.dead) {
    writer_.Discard();
  } else {
    next = AfterHandler(c, body, step.status);
  }
  writer_.DropFlusher();
  return next;
}

void Worker::RunHandler() {
  const RequestHead& h = head_;
  if (h.method == "OPTIONS" && h.target == "*") {
    // RFC 9110 section 9.3.7: a question about the server itself; an empty 200 answers it.
  } else {
    // Written only for a path with escapes: no first room of its own.
    if (memory::KeepRoom(pathScratch_, 0, memory::kKeptPathBytes)) ScheduleGiveBack();
    FillRequest(h, headers_, request_);
    handler_(writer_, request_);
  }
  if (!h.rawQuery.empty() && std::memchr(h.rawQuery.data(), ';', h.rawQuery.size()) != nullptr) {
    logging::Print(kSemicolonWarning);
  }
}

Phase Worker::AfterHandler(Conn& c, const BodyDiscarder& body, DiscardStatus discarded) {
  switch (discarded) {
    case DiscardStatus::kDone:
      return writer_.Finish(Closing::kAsRequested).keepOpen ? Phase::kReading : Phase::kClosed;
    case DiscardStatus::kTooLong: writer_.Finish(Closing::kForced); return Phase::kLingering;
    case DiscardStatus::kBad:
      if (!writer_.HeadSent()) {
        writer_.Discard();
        return Refuse(ParseStatus::kBadRequest);
      }
      writer_.Finish(Closing::kForced);
      return Phase::kLingering;
    case DiscardStatus::kMore: break;
  }
  if (!writer_.Preview().keepOpen) {  // closing anyway: the rest is not worth reading
    writer_.Finish(Closing::kAsRequested);
    return Phase::kLingering;
  }
  Move(c, Transition::kBodyPending);
  c.st->body = body;
  if (writer_.HeadSent()) {
    writer_.Finish(Closing::kAsRequested);
  } else {
    // The head waits until the body is gone: its Connection line depends on how that ends.
    c.st->held = std::make_unique<HeldAnswer>();
    writer_.Hold(*c.st->held);
  }
  return Phase::kDiscarding;
}

Phase Worker::Refuse(ParseStatus why) {
  // The fixed answer goes out after the answers before it; unread request bytes may follow.
  out_.Append(ErrorAnswer(why));
  return Phase::kLingering;
}

void Worker::OnServed(Conn& c, Phase next) {
  if (c.dead) {
    Move(c, Transition::kClose);
    return;
  }
  if (c.st != nullptr && !c.st->out.empty()) {
    Move(c, Transition::kOutputWaits, next);
    return;
  }
  switch (next) {
    case Phase::kReading: ReleaseIfIdle(c); break;
    case Phase::kDiscarding: break;
    case Phase::kLingering: Move(c, Transition::kLinger); break;
    case Phase::kClosed: Move(c, Transition::kClose); break;
    case Phase::kWaitingToWrite: break;  // never a step's destination
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

bool Worker::Send(Conn& c) {
  if (c.dead) {
    out_.Clear();
    return false;
  }
  if (out_.empty()) return true;
  if (c.st != nullptr && !c.st->out.empty()) {
    c.st->out.Append(out_.view());
    out_.Clear();
    return true;
  }
  ssize_t n = ::send(c.fd, out_.data(), out_.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      c.dead = true;
      writer_.MarkBroken();
      out_.Clear();
      return false;
    }
    n = 0;
  }
  std::size_t sent = static_cast<std::size_t>(n);
  if (sent < out_.size()) {
    ConnState& st = StateOf(c);
    st.out.Append(out_.data() + sent, out_.size() - sent);
    st.outSent = 0;
  }
  out_.Clear();
  return true;
}

void Worker::OnWritable(Conn& c) {
  ConnState& st = *c.st;
  ssize_t n = ::send(c.fd, st.out.data() + st.outSent, st.out.size() - st.outSent, MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    Move(c, Transition::kClose);
    return;
  }
  st.outSent += static_cast<std::size_t>(n);
  if (st.outSent < st.out.size()) return;
  st.out.Release();
  st.outSent = 0;
  switch (st.then) {
    case Phase::kClosed: Move(c, Transition::kClose); return;
    case Phase::kLingering: Move(c, Transition::kLinger); return;
    case Phase::kDiscarding: Move(c, Transition::kDrained, Phase::kDiscarding); return;
    case Phase::kReading:
    case Phase::kWaitingToWrite: Move(c, Transition::kDrained, Phase::kReading); break;
  }
  if (c.st == nullptr) return;
  // The requests that waited for the socket to drain are served as if they had just arrived.
  if (!st.in.empty()) {
    ServeArrived(c, 0);
    return;
  }
  ReleaseIfIdle(c);
}

// ---------------------------------------------------------------------------------------------
// Phases

void Worker::Move(Conn& c, Transition t, Phase then) {
  // A connection whose events cannot be changed would wait for ones that never come.
  auto watch = [&](std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<std::uint64_t>(c.fd);
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) < 0) Close(c);
  };
  switch (t) {
    case Transition::kBodyPending: StateOf(c).phase = Phase::kDiscarding; return;
    case Transition::kBodyEnded: c.st->phase = Phase::kReading; return;
    case Transition::kOutputWaits:
      c.st->then = then;
      c.st->phase = Phase::kWaitingToWrite;
      watch(EPOLLOUT);  // nothing is read meanwhile
      return;
    case Transition::kDrained:
      c.st->phase = then;
      watch(EPOLLIN);
      return;
    case Transition::kLinger:
      if (c.st != nullptr && c.st->phase == Phase::kWaitingToWrite) {
        watch(EPOLLIN);
        if (c.st == nullptr) return;
      }
      StartLinger(c);
      return;
    case Transition::kClose:
    case Transition::kLingerEnded: Close(c); return;
  }
}

ConnState& Worker::StateOf(Conn& c) {
  if (c.st == nullptr) {
    c.st = new ConnState();
    table_.Set(c.fd, c.st);
  }
  return *c.st;
}

void Worker::ReleaseIfIdle(Conn& c) {
  if (c.st != nullptr && c.st->Idle()) {
    table_.Set(c.fd, nullptr);
    delete c.st;
    c.st = nullptr;
    ScheduleGiveBack();
  }
}

void Worker::StartLinger(Conn& c) {
  if (::shutdown(c.fd, SHUT_WR) < 0) {
    Close(c);
    return;
  }
  ConnState& st = StateOf(c);
  st.phase = Phase::kLingering;
  st.in.Release();
  st.out.Release();
  st.held.reset();
  st.body = BodyDiscarder();
  st.lingerDeadlineMs = NowMs() + kLingerMs;
  st.lingerBytes = 0;
  memory::KeepRoom(lingering_, memory::kFirstLingering);
  lingering_.push_back(c.fd);
}

void Worker::OnLingering(Conn& c) {
  ssize_t n = ::recv(c.fd, readBuffer_, kReadBytes, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n > 0) {
    c.st->lingerBytes += static_cast<std::size_t>(n);
    if (c.st->lingerBytes <= kLingerBytes) return;
  }
  Move(c, Transition::kLingerEnded);
}

void Worker::ExpireLingering() {
  std::int64_t now = NowMs();
  for (std::size_t i = 0; i < lingering_.size();) {
    Conn c{lingering_[i], table_.Get(lingering_[i])};
    if (c.st == nullptr || c.st->phase != Phase::kLingering) {  // closed already by other means
      lingering_[i] = lingering_.back();
      lingering_.pop_back();
      continue;
    }
    if (c.st->lingerDeadlineMs > now) {
      ++i;
      continue;
    }
    Move(c, Transition::kLingerEnded);  // removes lingering_[i]
  }
}

void Worker::Close(Conn& c) {
  if (c.st != nullptr) {
    if (c.st->phase == Phase::kLingering) {
      auto it = std::find(lingering_.begin(), lingering_.end(), c.fd);
      if (it != lingering_.end()) {
        *it = lingering_.back();
        lingering_.pop_back();
      }
    }
    ScheduleGiveBack();
  }
  table_.Clear(c.fd);
  ::close(c.fd);
  c.st = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Memory

void Worker::ScheduleGiveBack() { giveBack_.Schedule(NowMs()); }

void Worker::GiveMemoryBack() {
  // What this loop keeps for all its requests goes too, touched or grown by the burst; the next
  // requests take it again.
  out_.Release();
  std::vector<Header>().swap(headers_);
  std::string().swap(pathScratch_);
  std::vector<int>().swap(lingering_);
  ::madvise(readBuffer_, kReadBytes, MADV_DONTNEED);
  giveBack_.Run();
  out_.reserve(memory::kKeptAnswerBytes);
}

}  // namespace http
