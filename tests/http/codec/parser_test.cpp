/*
 * Drives the request-head parser and the chunked-body decoder with tables of good and bad input
 * and compares what they report with what each row expects. Three session classes take the input
 * as it grows: HeadSession hands back `scanned` between calls, ChunkSession passes on just the new
 * bytes, and StreamSession alternates heads and bodies along one pipelined stream.
 * GrindEveryByteSplit runs them and returns an outcome to compare, so outcomes are copied out of
 * the input rather than kept as views. Other tests call the parser directly for the size limit, a
 * byte at each offset, storage reuse and slow delivery.
 */
#include "http/codec/parser.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/codec/body_discarder.h"
#include "support/grind.h"

namespace http {

// Printed names, so failures read as statuses rather than numbers.
std::ostream& operator<<(std::ostream& os, ParseStatus s) {
  // The status value is the index, so the names must stand in the order of the enumerators. A
  // status added to the enum without a name here would read past the end of the array.
  constexpr const char* kNames[] = {"kComplete",       "kIncomplete",          "kBadRequest",
                                    "kNotImplemented", "kVersionNotSupported", "kHeadTooLarge"};
  return os << kNames[static_cast<int>(s)];
}
std::ostream& operator<<(std::ostream& os, ChunkStatus s) {
  constexpr const char* kNames[] = {"kMore", "kDone", "kBad"};
  return os << kNames[static_cast<int>(s)];
}

namespace {

using namespace std::string_view_literals;

// An empty view is judged by its address too: the empty path of a CONNECT target still has to
// point somewhere from the first byte of the target to its end.
bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Everything a parsed head tells, copied out of the input.
struct HeadOutcome {
  // Unless the status is kComplete, the other fields keep their defaults. Two runs that fail with
  // the same status therefore compare equal, whatever the parser had left in its head by then.
  ParseStatus status = ParseStatus::kIncomplete;
  std::size_t consumed = 0;
  std::string method, target, path, rawQuery;
  int versionMinor = 0;
  // The letters are appended in the fixed order P, C, K, E, not in the order of the header lines.
  // A head with "Keep-Alive" first and "CLOSE" on a later line still gives "CK", and the tables
  // have to spell it so.
  std::string flags;  // "P" preface, "C" close, "K" keep-alive, "E" expect 100-continue
  BodyKind body = BodyKind::kNone;
  std::uint64_t contentLength = 0;
  std::string headers;  // "name=value|" per header, in order

  // Compares all fields, so a new one takes part at once. It also has to be filled in Capture and
  // given a value where ValidHeads builds what it wants, and it should be printed below or a
  // mismatch in it will not show.
  bool operator==(const HeadOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const HeadOutcome& o) {
  os << o.status;
  if (o.status != ParseStatus::kComplete) return os;
  return os << " consumed=" << o.consumed << " [" << o.method << "] [" << o.target << "] path=["
            << o.path << "] query=[" << o.rawQuery << "] minor=" << o.versionMinor
            << " flags=" << o.flags << " body=" << static_cast<int>(o.body) << "/"
            << o.contentLength << " headers=" << o.headers;
}

// One connection's view of the parser: the growing input and the `scanned` it hands back.
class HeadSession {
 public:
  // `received` is the whole input so far, from its first byte, not just what is new. Returning
  // false asks for more input; true means that the parser has reached a verdict, good or bad, and
  // the outcome is final.
  bool Feed(std::string_view received) {
    const ParseResult r = ParseRequestHead(received, scanned_, head_, headers_);
    outcome_.status = r.status;
    if (r.status == ParseStatus::kIncomplete) {
      EXPECT_LE(r.scanned, received.size());
      // Handed back on the next call so that the parser can go on from there. It is an offset into
      // `received`, which holds because the input grows at its end and its start stays the same.
      scanned_ = r.scanned;
      return false;
    }
    // The copy is made at once, while `received` is certain to be there: the parsed head consists
    // of views into it. After an error nothing is copied, since the fields of a rejected head have
    // no meaning to compare.
    if (r.status == ParseStatus::kComplete) Capture(received, r.consumed);
    return true;
  }
  HeadOutcome Outcome() const { return outcome_; }

 private:
  // Must run just once in a session, because the flags and headers are appended to the outcome and
  // a second run would double them. Feed sees to this by returning true right after it.
  void Capture(std::string_view in, std::size_t consumed) {
    EXPECT_LE(consumed, in.size());
    const std::string_view headBytes = in.substr(0, consumed);
    for (std::string_view v : {head_.method, head_.target}) EXPECT_TRUE(Inside(v, headBytes));
    for (std::string_view v : {head_.path, head_.rawQuery}) EXPECT_TRUE(Inside(v, head_.target));
    HeadOutcome& o = outcome_;
    o.consumed = consumed;
    o.method = head_.method;
    o.target = head_.target;
    o.path = head_.path;
    o.rawQuery = head_.rawQuery;
    o.versionMinor = head_.versionMinor;
    if (head_.preface) o.flags += 'P';
    if (head_.connectionClose) o.flags += 'C';
    if (head_.connectionKeepAlive) o.flags += 'K';
    if (head_.expectContinue) o.flags += 'E';
    o.body = head_.body;
    o.contentLength = head_.contentLength;
    for (const Header& h : headers_) {
      EXPECT_TRUE(Inside(h.name, headBytes) && Inside(h.value, headBytes));
      o.headers += std::string(h.name) + "=" + std::string(h.value) + "|";
    }
  }

  std::size_t scanned_ = 0;
  RequestHead head_;
  std::vector<Header> headers_;
  HeadOutcome outcome_;
};

constexpr auto kNone = BodyKind::kNone;
// A declared length of zero is kLength with a contentLength of 0, not kNone. The tables keep the
// two apart, although neither has any bytes to read.
constexpr auto kLength = BodyKind::kLength;
constexpr auto kChunked = BodyKind::kChunked;

// The fields after `head` are what the parser should report, in the order in which HeadOutcome
// declares them. `consumed` has no field of its own: it is always the size of `head`, leading
// empty lines included.
struct ValidCase {
  std::string_view name;
  std::string_view head;
  std::string_view method, target, path, rawQuery;
  int versionMinor;
  std::string_view flags;
  BodyKind body;
  std::uint64_t contentLength;
  std::string_view headers;
};

// Some rows pair with one in kInvalid to mark a border. "%zz" is accepted after the "?" but
// refused in the path; Content-Length values are compared as numbers, so 5 and 005 agree while 5
// and 6 do not; and the largest length, 2^64 - 1, passes where one more is refused.
const ValidCase kValid[] = {
    {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "/", "", 1, "", kNone, 0,
     "Host=a|"},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", "GET", "/", "/", "", 1, "", kNone, 0,
     "Host=a|"},
    {"mixed line ends", "GET / HTTP/1.1\nHost: a\r\n\n", "GET", "/", "/", "", 1, "", kNone, 0,
     "Host=a|"},
    {"leading empty lines", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "/", "", 1,
     "", kNone, 0, "Host=a|"},
    {"HTTP/1.0 needs no Host", "GET /x HTTP/1.0\r\n\r\n", "GET", "/x", "/x", "", 0, "", kNone, 0,
     ""},
    {"HTTP/1.9 is served as 1.1", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", "GET", "/", "/", "", 1, "",
     kNone, 0, "Host=a|"},
    {"any method token", "get / HTTP/1.1\r\nHost: a\r\n\r\n", "get", "/", "/", "", 1, "", kNone, 0,
     "Host=a|"},
    {"symbols in method and name",
     "M-!#$%&'*+.^_`|~9 / HTTP/1.1\r\nHost: a\r\nX-!#$%&'*+.^_`|~: v\r\n\r\n", "M-!#$%&'*+.^_`|~9",
     "/", "/", "", 1, "", kNone, 0, "Host=a|X-!#$%&'*+.^_`|~=v|"},
    {"query after the first ?", "GET /a/b?x=1&y=%zz?#f HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
     "/a/b?x=1&y=%zz?#f", "/a/b", "x=1&y=%zz?#f", 1, "", kNone, 0, "Host=a|"},
    {"empty query", "GET /p? HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/p?", "/p", "", 1, "", kNone, 0,
     "Host=a|"},
    {"escapes and # in the path", "GET /a%2Fb%c3%A9#x HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
     "/a%2Fb%c3%A9#x", "/a%2Fb%c3%A9#x", "", 1, "", kNone, 0, "Host=a|"},
    {"escape at the end of the path", "GET /a%41 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/a%41",
     "/a%41", "", 1, "", kNone, 0, "Host=a|"},
    {"bytes above 0x7F in the target", "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
     "/caf\xC3\xA9", "/caf\xC3\xA9", "", 1, "", kNone, 0, "Host=a|"},
    {"absolute-form", "GET http://example.com:80/users/alice?x HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
     "http://example.com:80/users/alice?x", "/users/alice", "x", 1, "", kNone, 0, "Host=a|"},
    {"absolute-form without path", "GET Web+x.y-2://h?q HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
     "Web+x.y-2://h?q", "", "q", 1, "", kNone, 0, "Host=a|"},
    {"asterisk-form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", "*", "", 1, "",
     kNone, 0, "Host=a|"},
    {"authority-form", "CONNECT example.com:443 HTTP/1.1\r\nHost: a\r\n\r\n", "CONNECT",
     "example.com:443", "", "", 1, "", kNone, 0, "Host=a|"},
    {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "*", "", 1, "P", kNone, 0, ""},
    {"white space around values",
     "GET / HTTP/1.1\r\nHost: \t a \t\r\nX-W: \t a b \t\r\nX-E:\r\nX-T:\t\r\n\r\n", "GET", "/", "/",
     "", 1, "", kNone, 0, "Host=a|X-W=a b|X-E=|X-T=|"},
    {"obs-text in a value, empty Host", "GET / HTTP/1.1\r\nhost:\r\nX: caf\xC3\xA9\x80\r\n\r\n",
     "GET", "/", "/", "", 1, "", kNone, 0, "host=|X=caf\xC3\xA9\x80|"},
    {"Content-Length", "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "POST", "/f",
     "/f", "", 1, "", kLength, 5, "Host=a|Content-Length=5|"},
    {"Content-Length 0", "POST / HTTP/1.0\r\ncontent-length: 0\r\n\r\n", "POST", "/", "/", "", 0,
     "", kLength, 0, "content-length=0|"},
    {"equal Content-Lengths", "POST / HTTP/1.0\r\nContent-Length: 5\r\nCONTENT-LENGTH: 005\r\n\r\n",
     "POST", "/", "/", "", 0, "", kLength, 5, "Content-Length=5|CONTENT-LENGTH=005|"},
    {"largest Content-Length", "POST / HTTP/1.0\r\nContent-Length: 18446744073709551615\r\n\r\n",
     "POST", "/", "/", "", 0, "", kLength, 18446744073709551615u,
     "Content-Length=18446744073709551615|"},
    {"chunked in any case", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  ChUnKeD \r\n\r\n",
     "POST", "/", "/", "", 1, "", kChunked, 0, "Host=a|Transfer-Encoding=ChUnKeD|"},
    {"Connection tokens over several lines",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive, upgrade\r\nconnection: ,CLOSE ,\r\n\r\n",
     "GET", "/", "/", "", 1, "CK", kNone, 0,
     "Host=a|Connection=Keep-Alive, upgrade|connection=,CLOSE ,|"},
    {"Connection tokens that only look alike",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed, keep-alive-x, \"close\"\r\n\r\n", "GET", "/",
     "/", "", 1, "", kNone, 0, "Host=a|Connection=closed, keep-alive-x, \"close\"|"},
    {"Expect 100-continue", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", "PUT", "/",
     "/", "", 1, "E", kNone, 0, "Host=a|Expect=100-Continue|"},
    {"other Expect values", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continuex\r\n\r\n", "PUT",
     "/", "/", "", 1, "", kNone, 0, "Host=a|Expect=100-continuex|"},
};

// The bytes that follow a head (a body, the next request) are never taken with it.
TEST(ParseRequestHead, ValidHeads) {
  for (const ValidCase& c : kValid) {
    // The second round puts the next request's first line right behind the head. `consumed` must
    // be the same in both: for the row "simple" 16 + 9 + 2 = 27 bytes, and for "leading empty
    // lines" 5 more, 32.
    for (std::string_view tail : {"", "GET / HTTP/1.1\r\n"}) {
      const std::string input = std::string(c.head) + std::string(tail);
      const HeadOutcome got = testsupport::GrindEveryByteSplit<HeadSession>(c.name, input);
      // Filled by position, so this list has to follow the order of the fields in HeadOutcome.
      // Many of them are strings, and two that were swapped would still compile.
      HeadOutcome want{ParseStatus::kComplete, c.head.size(),         std::string(c.method),
                       std::string(c.target),  std::string(c.path),   std::string(c.rawQuery),
                       c.versionMinor,         std::string(c.flags),  c.body,
                       c.contentLength,        std::string(c.headers)};
      EXPECT_EQ(got, want) << c.name;
    }
  }
}

// `want` is not always an error: a few rows expect kIncomplete, to show that a bad header line is
// not reported before the empty line that ends the head has arrived.
struct InvalidCase {
  std::string_view name;
  std::string_view input;
  ParseStatus want;
};

constexpr auto k400 = ParseStatus::kBadRequest;
constexpr auto k501 = ParseStatus::kNotImplemented;
constexpr auto k505 = ParseStatus::kVersionNotSupported;

// Rows with a NUL inside need the `sv` suffix. Without it the view would be made from a plain
// pointer and stop at the NUL, so "GET /a?x" would be tested in place of the whole line. Where two
// faults meet, the table also fixes which status wins: an unknown coding alone is 501, but
// together with Content-Length it is 400.
const InvalidCase kInvalid[] = {
    // The request line is judged as soon as it is complete, before any header arrives.
    {"garbage line", "garbage\r\n", k400},
    {"garbage line, then more", "garbage\r\nHost: a\r\n", k400},
    {"method only", "GET\r\n\r\n", k400},
    {"no version", "GET /\r\n\r\n", k400},
    {"no version after the space", "GET / \r\n\r\n", k400},
    {"empty method", " / HTTP/1.1\r\n\r\n", k400},
    {"two spaces", "GET  / HTTP/1.1\r\n", k400},
    {"tab as separator", "GET\t/ HTTP/1.1\r\n", k400},
    {"method not a token", "GE\"T / HTTP/1.1\r\n", k400},
    {"space after the version", "GET / HTTP/1.1 \r\n", k400},
    {"text after the version", "GET / HTTP/1.1 x\r\n", k400},
    {"space in the target", "GET /a b HTTP/1.1\r\n", k400},
    {"lower-case version", "GET / http/1.1\r\n", k400},
    {"version without minor", "GET / HTTP/1\r\n", k400},
    {"two-digit minor", "GET / HTTP/1.10\r\n", k400},
    {"two-digit major", "GET / HTTP/11.1\r\n", k400},
    {"letter as minor", "GET / HTTP/1.x\r\n", k400},
    {"version with a space", "GET / HTTP/ 1.1\r\n", k400},
    {"bare CR ends the request line", "GET / HTTP/1.1\rHost: a\r\n\r\n", k400},
    {"CR before the request line", "\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", k400},
    {"two CRs end the request line", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", k400},
    {"empty line of CR CR", "\r\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", k400},
    {"HTTP/2.0", "GET / HTTP/2.0\r\n", k505},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n", k505},
    {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: a\r\n\r\n", k505},
    {"preface with another target", "PRI / HTTP/2.0\r\n\r\n", k505},
    {"preface with another method", "GET * HTTP/2.0\r\n\r\n", k505},
    {"preface with a header", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n", k400},
    // Targets.
    {"bad escape", "GET /a%zz HTTP/1.1\r\n", k400},
    {"escape cut by the end", "GET /a% HTTP/1.1\r\n", k400},
    {"escape with one digit", "GET /a%4 HTTP/1.1\r\n", k400},
    {"escape cut by the query", "GET /a%4?x=1 HTTP/1.1\r\n", k400},
    {"second digit not hex", "GET /a%0g HTTP/1.1\r\n", k400},
    {"an escaped percent sign needs digits", "GET /%%41 HTTP/1.1\r\n", k400},
    {"good escape, then a cut one", "GET /%41% HTTP/1.1\r\n", k400},
    {"bad escape in absolute-form", "GET http://h/a%g0 HTTP/1.1\r\n", k400},
    {"control byte in the path", "GET /a\x01z HTTP/1.1\r\n", k400},
    {"DEL in the path", "GET /a\x7F HTTP/1.1\r\n", k400},
    {"tab in the path", "GET /a\tb HTTP/1.1\r\n", k400},
    {"NUL in the query", "GET /a?x\0y HTTP/1.1\r\n"sv, k400},
    {"control byte in the query", "GET /a?x\x1F HTTP/1.1\r\n", k400},
    {"no form", "GET example.com HTTP/1.1\r\n", k400},
    {"asterisk and more", "GET *x HTTP/1.1\r\n", k400},
    {"scheme starting with a digit", "GET 1http://h/ HTTP/1.1\r\n", k400},
    {"scheme with one slash", "GET http:/h/ HTTP/1.1\r\n", k400},
    {"empty scheme", "GET ://h/ HTTP/1.1\r\n", k400},
    {"authority-form without CONNECT", "OPTIONS example.com:443 HTTP/1.1\r\n", k400},
    {"authority-form for connect", "connect example.com:443 HTTP/1.1\r\n", k400},
    // Header lines: judged once the head is complete.
    {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", k400},
    {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", k400},
    {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", k400},
    {"name not a token", "GET / HTTP/1.1\r\nHost: a\r\nX(y): b\r\n\r\n", k400},
    {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", k400},
    {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n  b\r\n\r\n", k400},
    {"first header folded", "GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", k400},
    {"NUL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"sv, k400},
    {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7F\r\n\r\n", k400},
    {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \x1F\r\n\r\n", k400},
    {"bare CR in a value", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", k400},
    {"bare CR at a line start", "GET / HTTP/1.1\r\nHost: a\r\n\rX: b\r\n\r\n", k400},
    {"empty-looking line of CR CR", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n\r\n", k400},
    {"bad header, head not yet ended", "GET / HTTP/1.1\r\nBad Header: x\r\n",
     ParseStatus::kIncomplete},
    {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\nX: a\r\n\r\n", k400},
    {"no Host on a later minor", "GET / HTTP/1.2\r\n\r\n", k400},
    {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", k400},
    {"two Hosts on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", k400},
    {"two Hosts, the first invalid", "GET / HTTP/1.1\r\nHost: a b\r\nHost: a\r\n\r\n", k400},
    {"two Hosts, both empty", "GET / HTTP/1.1\r\nHost:\r\nHost:\r\n\r\n", k400},
    {"bad Host, head not yet ended", "GET / HTTP/1.1\r\nHost: a b\r\n", ParseStatus::kIncomplete},
    {"Content-Length not a number", "POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", k400},
    {"Content-Length with a sign", "POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\n", k400},
    {"negative Content-Length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", k400},
    {"Content-Length list", "POST / HTTP/1.0\r\nContent-Length: 5, 5\r\n\r\n", k400},
    {"empty Content-Length", "POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", k400},
    {"Content-Length overflow", "POST / HTTP/1.0\r\nContent-Length: 18446744073709551616\r\n\r\n",
     k400},
    {"differing Content-Lengths",
     "POST / HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", k400},
    {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     k400},
    {"Transfer-Encoding with Content-Length",
     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", k400},
    {"unknown coding with Content-Length",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", k400},
    {"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
    {"gzip then chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     k501},
    {"chunked twice",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     k501},
    {"chunked with a parameter",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n", k501},
    {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", k501},
};

TEST(ParseRequestHead, InvalidHeads) {
  for (const InvalidCase& c : kInvalid) {
    const HeadOutcome got = testsupport::GrindEveryByteSplit<HeadSession>(c.name, c.input);
    // Only the status is compared, as nothing else is captured from a head that was not completed.
    EXPECT_EQ(got.status, c.want) << c.name;
  }
}

// Targets and header values are passed eight bytes at a time: a byte that ends or breaks the run
// is found in every lane of a word and in the tail after the last whole word, and the bytes a
// run may hold (HTAB and SP in a value, obs-text in both) let it go on from there. The value is
// bracketed, so that no byte under test is white space or a line end at its edge.
TEST(ParseRequestHead, ByteAtEveryOffsetOfTargetAndValue) {
  // The bytes stand at the edges of the classes: SP is the lowest printable byte a value may hold,
  // '~' the last one before DEL, and 0x80 and 0xFF are negative where `char` is signed. They are
  // kept as unsigned char so that the comparisons below come out the same on every platform.
  const unsigned char kBytes[] = {0x00, 0x01, '\t', '\n', '\r', ' ', '~', 0x7F, 0x80, 0xFF};
  for (const unsigned char b : kBytes) {
    // LF needs no case of its own, though it ends a line rather than being an illegal byte. In the
    // target it leaves a request line without a version; in the value it leaves a rest such as
    // "aaa]", a line with no colon. Both are kBadRequest.
    const bool inTarget = b > 0x20 && b != 0x7F;
    const bool inValue = b == '\t' || (b >= 0x20 && b != 0x7F);
    // The run is 20 bytes long once the byte is inserted, and `at` visits each place in it. Twenty
    // offsets in a row meet each of the eight lanes at least twice, wherever in the run a word
    // happens to begin.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string run(19, 'a');
      run.insert(at, 1, static_cast<char>(b));
      SCOPED_TRACE(testing::Message() << "byte " << int{b} << " at " << at);
      const std::string target = "GET /" + run + " HTTP/1.1\r\nHost: a\r\n\r\n";
      const std::string value = "GET / HTTP/1.1\r\nHost: a\r\nX: [" + run + "]\r\n\r\n";
      RequestHead head;
      std::vector<Header> headers;
      EXPECT_EQ(ParseRequestHead(target, 0, head, headers).status,
                inTarget ? ParseStatus::kComplete : ParseStatus::kBadRequest);
      if (inTarget) EXPECT_EQ(head.target, "/" + run);
      EXPECT_EQ(ParseRequestHead(value, 0, head, headers).status,
                inValue ? ParseStatus::kComplete : ParseStatus::kBadRequest);
      // X is the last line of the head, so back() is the header under test. Comparing the whole
      // value, brackets included, shows that the run was not cut short at the byte.
      if (inValue) EXPECT_EQ(headers.back().value, "[" + run + "]");
    }
  }
}

// The Host value is uri-host [ ":" port ]. Each value is tried in a head of its own on HTTP/1.1,
// on HTTP/1.0 (where Host is optional but, when sent, must still be valid) and with an
// absolute-form target (routed by its path, yet its Host line is judged the same way).
TEST(ParseRequestHead, HostValues) {
  const std::string_view kValidHosts[] = {
      "example.com",
      "EXAMPLE.com:8008",
      "localhost:",  // port = *DIGIT: empty after the colon
      ":80",         // reg-name may be empty
      ":",
      "a-b_c.d~e",          // unreserved
      "!$&'()*+,;=",        // sub-delims
      "caf%C3%a9.example",  // pct-encoded, either case
      "127.0.0.1:65535",
      "999.1.1.1",  // no IPv4 address, but a reg-name
      "0123456789:000123456789",
      "[::]",
      "[::1]:8008",
      "[2001:db8::7]",
      "[1:2:3:4:5:6:7:8]",
      "[1::]",
      "[1:2:3:4:5:6:7::]",  // "::" for the one group left
      "[::2:3:4:5:6:7:8]",
      "[::ffff:192.0.2.1]:443",
      "[1:2:3:4:5:6:255.255.255.255]",
      "[FEDC:BA98:7654:3210:fedc:ba98:7654:3210]",
      "[v7.future]",
      "[V1A.a:b!$&'()*+,;=-._~]:1",
  };
  const std::string_view kInvalidHosts[] = {
      "bad host",
      "a\tb",
      "a/b",
      "/",
      "a?b",
      "?",
      "a#b",
      "#",
      "user@example.com",
      "@",
      "caf\xC3\xA9",  // bytes over 0x7F must be pct-encoded
      "\x80",
      "a\x01",  // a control byte
      "a\\b",
      "a\"b",
      "a<b>",
      "a%",
      "a%4",
      "a%zz",
      "a%4g",
      "h:8o",
      "h:-1",
      "h:80:80",
      "h: 80",
      "::1",  // IPv6 without its brackets
      "[",
      "[]",
      "]",
      "a]",
      "[::1",
      "[::1]x",
      "[::1]]",
      "[::1]:a",
      "x[::1]",
      "[:1]",
      "[1:]",
      "[:::]",
      "[1:::2]",
      "[1::2::3]",
      "[12345::]",
      "[g::]",
      "[1:2:3:4:5:6:7]",
      "[1:2:3:4:5:6:7:8:9]",
      "[1:2:3:4:5:6:7::8]",  // "::" stands for at least one group
      "[1:2:3:4:5:6:7:1.2.3.4]",
      "[1.2.3.4]",  // IPv4 only as an IPv6 tail
      "[::1.2.3]",
      "[::1.2.3.4.5]",
      "[::256.1.1.1]",
      "[::01.1.1.1]",
      "[::1.2.3.4:5]",
      "[::a.b.c.d]",
      "[::1%25eth0]",  // zone identifiers are not part of an IP-literal
      "[v]",
      "[v.a]",
      "[v7]",
      "[v7.]",
      "[vx.a]",
      "[v7.a/b]",
      "[v7.a%41]",
      "[example.com]",
  };
  // `extra` follows the Host line, so on HTTP/1.0 the value is also tried with another header
  // after it. It is either empty or "X: 1"; the headers expected below are written for just these
  // two.
  const struct {
    std::string_view line, extra;
  } kHeads[] = {
      {"GET / HTTP/1.1\r\n", ""},
      {"GET / HTTP/1.0\r\n", "X: 1\r\n"},
      {"GET http://example.com/users/alice HTTP/1.1\r\n", ""},
  };
  for (const auto& h : kHeads) {
    for (std::string_view host : kValidHosts) {
      const std::string name = std::string(h.line) + "Host: " + std::string(host);
      const std::string input = name + "\r\n" + std::string(h.extra) + "\r\n";
      const HeadOutcome got = testsupport::GrindEveryByteSplit<HeadSession>(name, input);
      EXPECT_EQ(got.status, ParseStatus::kComplete) << name;
      // The value has to come back as it was sent: "EXAMPLE.com:8008" keeps its capitals and its
      // port, and "caf%C3%a9.example" its escapes.
      EXPECT_EQ(got.headers, "Host=" + std::string(host) + "|" + (h.extra.empty() ? "" : "X=1|"))
          << name;
    }
    for (std::string_view host : kInvalidHosts) {
      const std::string name = std::string(h.line) + "Host: " + std::string(host);
      const std::string input = name + "\r\n" + std::string(h.extra) + "\r\n";
      EXPECT_EQ(testsupport::GrindEveryByteSplit<HeadSession>(name, input).status, k400) << name;
    }
  }
}

// Walks a byte stream the way a connection does: a head, its body (skipped by the engine's
// BodyDiscarder), the next head. Records what it found, so that every split of a pipelined
// stream can be compared.
class StreamSession {
 public:
  // Goes round once for each head and once for each body, and leaves the loop in two ways: false
  // when the bytes at hand run out, true on an error. A good stream never gives true, since after
  // its last request the parser just waits for another head.
  bool Feed(std::string_view received) {
    for (;;) {
      if (inBody_) {
        const DiscardStep step = body_.Feed(received.substr(offset_));
        // Advanced even when the body is not finished, so the next call passes the discarder just
        // the bytes it has not yet seen. The discarder keeps its own place in the body; the head
        // parser below is given its bytes again from the start of the head.
        offset_ += step.consumed;
        if (step.status == DiscardStatus::kMore) return false;
        if (step.status == DiscardStatus::kBad) {
          log_ += " bad chunk";
          return true;
        }
        if (step.status == DiscardStatus::kTooLong) {
          log_ += " too long";
          return true;
        }
        // No bytes are taken here, and the loop goes on with the rest of `received`. The next head
        // may be there already, and waiting for another call would leave it unread at the end of
        // the input.
        inBody_ = false;
        log_ += "}";
        continue;
      }
      const std::string_view rest = received.substr(offset_);
      const ParseResult r = ParseRequestHead(rest, scanned_, head_, headers_);
      if (r.status == ParseStatus::kIncomplete) {
        // Counted from the start of `rest`, the current head, and not from the start of the
        // stream. It stays valid between calls because offset_ does not move while a head is
        // incomplete.
        scanned_ = r.scanned;
        return false;
      }
      if (r.status != ParseStatus::kComplete) {
        log_ += " error";
        return true;
      }
      // The next head begins at a new offset, so its scan has to start from zero. The old value
      // would make the parser pass over bytes of that head which it has never looked at.
      scanned_ = 0;
      // Logged before offset_ moves, so the number is where this head's input begins, empty lines
      // before it included. The method and target are copied now, as they are views into
      // `received`.
      log_ += " @" + std::to_string(offset_) + " " + std::string(head_.method) + " " +
              std::string(head_.target);
      offset_ += r.consumed;
      // A fresh discarder for each head, so that nothing of the last body is carried into this
      // one. A head without a body is not followed by a "{" in the log, and a body cut off by the
      // end of input would leave its "{" open.
      body_ = BodyDiscarder(head_);
      if (body_.HasBody()) {
        inBody_ = true;
        log_ += "{";
      }
    }
  }
  std::string Outcome() const { return log_; }

 private:
  std::size_t offset_ = 0;
  std::size_t scanned_ = 0;
  bool inBody_ = false;
  BodyDiscarder body_;
  RequestHead head_;
  std::vector<Header> headers_;
  std::string log_;
};

TEST(ParseRequestHead, PipelinedRequestsInAnySplit) {
  // The chunk in the fourth request holds "GET /" as its data, which must not show up in the log
  // as a request. The third begins with an empty line and uses bare LF, so both kinds of line end
  // occur in one stream.
  const std::string_view stream =
      "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "\r\nGET /3 HTTP/1.0\n\n"
      "PUT /4 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;x=y\r\nGET /\r\n0\r\nTrailer: t\r\n\r\n"
      "GET /5 HTTP/1.1\r\nHost: b\r\n\r\n";
  const std::string got = testsupport::GrindEveryByteSplit<StreamSession>("pipeline", stream);
  // The offsets add up from the parts: 28 bytes for /1; 48 of head and 5 of body for /2, which
  // gives 81; 19 for /3, its leading CRLF included, which gives 100; and 56 of head and 31 of
  // chunked body for /4, which gives 187.
  EXPECT_EQ(got, " @0 GET /1 @28 POST /2{} @81 GET /3 @100 PUT /4{} @187 GET /5");
}

TEST(ParseRequestHead, ReusesTheHeaderVector) {
  const std::string_view input = "GET / HTTP/1.1\r\nHost: a\r\nA: 1\r\nB: 2\r\n\r\n";
  RequestHead head;
  std::vector<Header> headers;
  ASSERT_EQ(ParseRequestHead(input, 0, head, headers).status, ParseStatus::kComplete);
  // Taken after the first parse, which may have had to allocate. From then on the same pointer
  // shows that the storage is kept, and a size of 3 that the old headers were cleared: appending
  // would give 6 on the next round.
  const Header* storage = headers.data();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ParseRequestHead(input, 0, head, headers).status, ParseStatus::kComplete);
    EXPECT_EQ(headers.data(), storage);
    EXPECT_EQ(headers.size(), 3u);
  }
}

// A head of `size` bytes: the request line, Host, and one header padded to fit.
std::string HeadOfSize(std::size_t size, std::string_view leading = "") {
  std::string h = std::string(leading) + "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  // The 4 is for the closing CRLF CRLF. Without `leading` the fixed text before the padding has 28
  // bytes, so `size` must be at least 32, and more by the length of `leading`; below that the
  // unsigned subtraction wraps round to a huge count.
  const std::size_t rest = size - h.size() - 4;
  h.append(rest, 'x');
  h += "\r\n\r\n";
  return h;
}

TEST(ParseRequestHead, HeadLimitBoundary) {
  // One byte more than the limit is the longest input placed in this test: both the oversized
  // heads and the largest good head with a "G" behind it have that length.
  testsupport::GuardedBuffer buffer(kMaxHeadBytes + 1);
  RequestHead head;
  std::vector<Header> headers;
  const auto parse = [&](std::string_view bytes) {
    return ParseRequestHead(buffer.Place(bytes), 0, head, headers);
  };

  const std::string fits = HeadOfSize(kMaxHeadBytes);
  ParseResult r = parse(fits);
  EXPECT_EQ(r.status, ParseStatus::kComplete);
  EXPECT_EQ(r.consumed, kMaxHeadBytes);
  // The limit is on the head, not on what has been received. This input is one byte longer than
  // the limit, but its head ends exactly at it.
  EXPECT_EQ(parse(fits + "G").status, ParseStatus::kComplete);

  const std::string over = HeadOfSize(kMaxHeadBytes + 1);
  EXPECT_EQ(parse(over).status, ParseStatus::kHeadTooLarge);
  // Cut at the limit, the oversized head ends in CR LF CR and lacks its last LF. That is still
  // kIncomplete: it takes a byte past the limit, as in the next check, to make it kHeadTooLarge.
  r = parse(std::string_view(over).substr(0, kMaxHeadBytes));
  EXPECT_EQ(r.status, ParseStatus::kIncomplete);
  EXPECT_EQ(parse(std::string_view(over).substr(0, kMaxHeadBytes + 1)).status,
            ParseStatus::kHeadTooLarge);

  // Empty lines before the request line count towards the limit.
  EXPECT_EQ(parse(HeadOfSize(kMaxHeadBytes, "\r\n\n")).status, ParseStatus::kComplete);
  EXPECT_EQ(parse(HeadOfSize(kMaxHeadBytes + 1, "\r\n\n")).status, ParseStatus::kHeadTooLarge);

  // Resumed from an earlier scan, the same boundary holds.
  r = parse(std::string_view(over).substr(0, kMaxHeadBytes - 10));
  ASSERT_EQ(r.status, ParseStatus::kIncomplete);
  // The first part ended in the padding, ten bytes below the limit. Resuming with r.scanned must
  // still count the bytes before it; a limit applied just to the newly scanned part would let this
  // head through.
  EXPECT_EQ(ParseRequestHead(buffer.Place(over), r.scanned, head, headers).status,
            ParseStatus::kHeadTooLarge);
  r = parse(std::string_view(fits).substr(0, kMaxHeadBytes - 10));
  ASSERT_EQ(r.status, ParseStatus::kIncomplete);
  r = ParseRequestHead(buffer.Place(fits), r.scanned, head, headers);
  EXPECT_EQ(r.status, ParseStatus::kComplete);
  EXPECT_EQ(r.consumed, kMaxHeadBytes);
}

// A slow sender delivering a head of the largest size one byte per read: each call looks only
// at what is new (plus a line start once), so this takes about a million cheap calls. A parser
// that rescanned from the start would need ~5e11 byte steps and not finish.
TEST(ParseRequestHead, OneByteAtATimeIsLinear) {
  std::string longTarget = "GET /";
  // The 40 bytes left free cover the 27 of fixed text around the padding, which makes the head 13
  // bytes shorter than the limit.
  longTarget.append(kMaxHeadBytes - 40, 'a');
  longTarget += " HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (manyHeaders.size() < kMaxHeadBytes - 40) manyHeaders += "X-Header: value\r\n";
  // Still within the limit: the loop's last line of 17 bytes starts at most 41 bytes below it,
  // which leaves 24, and the closing CRLF brings that to 22.
  manyHeaders += "\r\n";
  std::string manyEmptyLines;
  while (manyEmptyLines.size() < kMaxHeadBytes - 40) manyEmptyLines += "\r\n";
  // HTTP/1.0 is used because it needs no Host line, so these 18 bytes are a whole request and fit
  // in the space the loop has left.
  manyEmptyLines += "GET / HTTP/1.0\r\n\r\n";
  const std::string longValue = HeadOfSize(kMaxHeadBytes);
  const struct {
    std::string_view name;
    const std::string& head;
  } kShapes[] = {
      {"one long header value", longValue},
      {"one long target", longTarget},
      {"many short headers", manyHeaders},
      {"many empty lines first", manyEmptyLines},
  };
  RequestHead head;
  std::vector<Header> headers;
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::string_view in = shape.head;
    std::size_t scanned = 0;
    ParseResult r;
    std::size_t len = 0;
    while (len < in.size()) {
      // `len` grows before the call, so the first call sees one byte and, after the loop, `len` is
      // the length that gave the last result.
      r = ParseRequestHead(in.substr(0, ++len), scanned, head, headers);
      if (r.status != ParseStatus::kIncomplete) break;
      // `scanned` may stand still but not fall back. If it did, bytes would be read again on later
      // calls, and the work could grow with the square of the length.
      ASSERT_GE(r.scanned, scanned);
      scanned = r.scanned;
    }
    EXPECT_EQ(len, in.size());
    // Needed beside the check of `len`, which also equals the size when the loop simply runs out
    // of input. Together they say that the head was completed, and by its last byte rather than
    // earlier.
    EXPECT_EQ(r.status, ParseStatus::kComplete);
    EXPECT_EQ(r.consumed, in.size());
  }
}

// ---- Chunked bodies ----

struct ChunkOutcome {
  ChunkStatus status = ChunkStatus::kMore;
  std::size_t consumed = 0;  // kDone: where the body ended; kMore: all that was fed
  bool operator==(const ChunkOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ChunkOutcome& o) {
  return os << o.status << " consumed=" << o.consumed;
}

class ChunkSession {
 public:
  bool Feed(std::string_view received) {
    // The decoder remembers its state, so it gets only the bytes after fed_. Passing all of
    // `received` again, as HeadSession does with the parser, would feed it the start of the body
    // twice.
    const std::string_view piece = received.substr(fed_);
    const ChunkStep step = decoder_.Feed(piece);
    outcome_.status = step.status;
    if (step.status == ChunkStatus::kBad) {
      // Where the fault was noticed is left out of the outcome. It is set back to zero because
      // earlier pieces may have been counted already, and the count would then depend on how the
      // input was split.
      outcome_.consumed = 0;
      return true;
    }
    EXPECT_LE(step.consumed, piece.size());
    if (step.status == ChunkStatus::kMore) {
      // While it wants more, the decoder must take all it is given. Bytes left over here would
      // have to be kept by the caller and passed again.
      EXPECT_EQ(step.consumed, piece.size());
    }
    fed_ += step.consumed;
    outcome_.consumed = fed_;
    return step.status == ChunkStatus::kDone;
  }
  ChunkOutcome Outcome() const { return outcome_; }

 private:
  ChunkedDecoder decoder_;
  std::size_t fed_ = 0;
  ChunkOutcome outcome_;
};

TEST(ChunkedDecoder, ValidBodies) {
  // Data is taken by its count, whatever it holds: the chunk of size 4 is itself two CRLFs. "1B"
  // is 27 bytes, and the size with 21 leading zeros is simply 1, so it is the value that is
  // bounded and not the number of digits.
  const struct {
    std::string_view name, body;
  } kCases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n"},
      {"no data", "0\r\n\r\n"},
      {"bare LF line ends", "5\nhello\r\n0\n\n"},
      {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n"},
      {"hex in both cases, leading zeros",
       "a\r\n0123456789\r\n1B\r\n012345678901234567890123456\r\n0000000000000000000001\r\nx\r\n0\r"
       "\n\r\n"},
      {"extensions", "5;a=b;c=\"d;\te\"\r\nhello\r\n3 \t; x\r\nabc\r\n0;last=1\r\n\r\n"},
      {"trailers", "1\r\nx\r\n0\r\nX-Trailer: 1\r\nY: \t2\r\n\r\n"},
      {"trailers with bare LF", "0\nX: 1\n\n"},
  };
  for (const auto& c : kCases) {
    // With the tail there are 16 more bytes, and the decoder must leave them alone: for "no data"
    // it consumes 5 of 21.
    for (std::string_view tail : {"", "GET / HTTP/1.1\r\n"}) {
      const std::string input = std::string(c.body) + std::string(tail);
      const ChunkOutcome got = testsupport::GrindEveryByteSplit<ChunkSession>(c.name, input);
      EXPECT_EQ(got, (ChunkOutcome{ChunkStatus::kDone, c.body.size()})) << c.name;
    }
  }
}

TEST(ChunkedDecoder, UnfinishedBodies) {
  // Sixteen times "f" is 2^64 - 1, the largest size that fits in 64 bits. It is accepted and waits
  // for the rest of its data, while 2^64 is refused in the test below. "0\r\nX: 1\r\n" is
  // unfinished because the empty line after the trailer has not come.
  for (std::string_view body : {"", "5", "5\r", "5\r\nhel", "5\r\nhello\r", "5\r\nhello\r\n0\r\n",
                                "0\r\nX: 1\r\n", "ffffffffffffffff\r\nabc"}) {
    const ChunkOutcome got = testsupport::GrindEveryByteSplit<ChunkSession>(body, body);
    EXPECT_EQ(got, (ChunkOutcome{ChunkStatus::kMore, body.size()})) << body;
  }
}

TEST(ChunkedDecoder, MalformedFraming) {
  // A bare LF may end a size line, as the valid bodies show, but chunk data has to be followed by
  // CR LF exactly. With "3\r\nhello" the data ends after "hel", and the second "l" stands where
  // the CR should be.
  const struct {
    std::string_view name, body;
  } kCases[] = {
      {"bad hex", "g\r\n"},
      {"bad hex after a digit", "5g\r\nhello\r\n0\r\n\r\n"},
      {"empty size line", "\r\n"},
      {"extension without size", ";x\r\n"},
      {"space before the size", " 5\r\nhello\r\n"},
      {"space after the size, no extension", "5 \r\nhello\r\n"},
      {"sign", "+5\r\nhello\r\n"},
      {"17 hex digits of f", "fffffffffffffffff\r\n"},
      {"size of 2^64", "10000000000000000\r\n"},
      {"bare CR in the size line", "5\rhello\r\n"},
      {"control byte in an extension", "5;a\x01\r\nhello\r\n"},
      {"data not followed by CRLF", "5\r\nhelloX\r\n0\r\n\r\n"},
      {"data followed by LF only", "5\r\nhello\n0\r\n\r\n"},
      {"data followed by CR only", "5\r\nhello\rX"},
      {"data longer than the size", "3\r\nhello\r\n"},
      {"bare CR in a trailer", "0\r\nX: a\rb\r\n\r\n"},
      {"CR then no LF at the end", "0\r\n\rX"},
  };
  for (const auto& c : kCases) {
    const ChunkOutcome got = testsupport::GrindEveryByteSplit<ChunkSession>(c.name, c.body);
    EXPECT_EQ(got.status, ChunkStatus::kBad) << c.name;
  }
}

// Skipped lines are bounded: a size line (digits and extensions) up to 4096 bytes, a trailer
// line up to 65536. Fed whole and one byte per call.
TEST(ChunkedDecoder, LineBounds) {
  const auto sizeLine = [](std::size_t len) {
    // `len` counts the digit, the ";" and the extension, but not the line end: 2 bytes and len - 2
    // of padding. The rest is a good body, so the length of this line alone decides the result.
    return "5;" + std::string(len - 2, 'e') + "\r\nhello\r\n0\r\n\r\n";
  };
  const auto trailer = [](std::size_t len) {
    // Built the same way, with "X: " as the 3 bytes that are not padding. The line end is again
    // outside the count, so 65536 bytes before the CRLF still pass.
    return "0\r\nX: " + std::string(len - 3, 't') + "\r\n\r\n";
  };
  const struct {
    std::string body;
    ChunkStatus want;
  } kCases[] = {
      {sizeLine(4096), ChunkStatus::kDone},
      {sizeLine(4097), ChunkStatus::kBad},
      {trailer(65536), ChunkStatus::kDone},
      {trailer(65537), ChunkStatus::kBad},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body.size());
    ChunkedDecoder whole;
    EXPECT_EQ(whole.Feed(c.body).status, c.want);
    // One byte per call shows that the length of a line is counted across calls. A count that
    // began anew with each piece would never reach the bound here.
    ChunkedDecoder bytewise;
    ChunkStatus last = ChunkStatus::kMore;
    // Stops at the first result other than kMore. A body that is never finished leaves kMore in
    // `last`, which matches neither expected status and so fails the check.
    for (std::size_t i = 0; i < c.body.size() && last == ChunkStatus::kMore; ++i) {
      last = bytewise.Feed(std::string_view(c.body).substr(i, 1)).status;
    }
    EXPECT_EQ(last, c.want);
  }
}

TEST(ChunkedDecoder, StaysEndedOrFailed) {
  ChunkedDecoder done;
  EXPECT_EQ(done.Feed("0\r\n\r\n").status, ChunkStatus::kDone);
  // A finished decoder takes nothing more, even from what looks like another size line: those
  // bytes belong to whatever follows the body. The next body needs a new decoder.
  const ChunkStep after = done.Feed("5\r\n");
  EXPECT_EQ(after.status, ChunkStatus::kDone);
  EXPECT_EQ(after.consumed, 0u);
  ChunkedDecoder bad;
  EXPECT_EQ(bad.Feed("x").status, ChunkStatus::kBad);
  // A complete, well-formed body does not bring a failed decoder back. After the error the place
  // in the stream is lost, so later bytes cannot be trusted to start a chunk.
  EXPECT_EQ(bad.Feed("0\r\n\r\n").status, ChunkStatus::kBad);
}

}  // namespace
}  // namespace http
