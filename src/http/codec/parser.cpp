// The request-head parser and the chunked body decoder: byte classes, the request line, the
// target forms, header lines and their framing facts.
#include "http/codec/parser.h"

#include <cstring>
#include <limits>

#include "text/ascii.h"
#include "text/hex.h"
#include "text/word.h"

namespace http {
namespace {

// Byte classes, one table lookup per byte on the hot path.
enum : std::uint8_t {
  kTchar = 1,       // RFC 9110 section 5.6.2
  kTargetChar = 2,  // anything but a control byte (0x00-0x1F, 0x7F) or SP
  kValueChar = 4,   // field-vchar, SP, HTAB, obs-text (RFC 9110 section 5.5)
  kSchemeChar = 8,  // ALPHA / DIGIT / "+" / "-" / "." (RFC 3986 section 3.1)
  kHostChar = 16,   // unreserved / sub-delims (RFC 3986 section 2): a reg-name byte as it is
};

constexpr auto kClass = [] {
  struct Table {
    std::uint8_t bits[256] = {};
  } t;
  for (int c = 0; c < 256; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    std::uint8_t b = 0;
    if (alpha || digit) b |= kTchar | kSchemeChar;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) {
      if (c == *p) b |= kTchar;
    }
    if (c == '+' || c == '-' || c == '.') b |= kSchemeChar;
    if (alpha || digit) b |= kHostChar;
    for (const char* p = "-._~!$&'()*+,;="; *p != '\0'; ++p) {
      if (c == *p) b |= kHostChar;
    }
    if (c > 0x20 && c != 0x7F) b |= kTargetChar;
    if (c == '\t' || (c >= 0x20 && c != 0x7F)) b |= kValueChar;
    t.bits[c] = b;
  }
  return t;
}();

inline bool Is(char c, std::uint8_t cls) {
  return (kClass.bits[static_cast<unsigned char>(c)] & cls) != 0;
}

inline bool IsOws(char c) { return c == ' ' || c == '\t'; }

// Returns the first position in [pos, n) whose byte is not of class `cls`, or n. `limit` is the
// lowest byte of the class other than HTAB; runs of plain text are passed a word at a time, and
// the word's first byte below `limit` or DEL is where the run ends, unless it is an HTAB the
// class allows.
std::size_t Skip(const char* data, std::size_t pos, std::size_t n, std::uint8_t cls,
                 unsigned char limit) {
  while (n - pos >= 8) {
    const std::uint64_t w = text::word::Load(data + pos);
    const std::uint64_t stops = text::word::Below(w, limit) | text::word::Equal(w, 0x7F);
    if (stops == 0) {
      pos += 8;
      continue;
    }
    pos += text::word::First(stops);
    if (!Is(data[pos], cls)) return pos;
    ++pos;
  }
  for (; pos < n; ++pos) {
    if (!Is(data[pos], cls)) return pos;
  }
  return n;
}

// Whether the line that the LF at `lf` ends is empty ("\n" or "\r\n").
bool LineIsEmpty(const char* data, std::size_t lf) {
  if (lf == 0 || data[lf - 1] == '\n') return true;
  return data[lf - 1] == '\r' && (lf == 1 || data[lf - 2] == '\n');
}

// Finds the form of the target (RFC 9112 section 3.2) and sets `path` and `rawQuery` as views
// into it. Returns kBadRequest for a target of no known form or a broken escape in the path.
ParseStatus ParseTarget(RequestHead& head) {
  const std::string_view t = head.target;
  std::size_t pathStart = 0, pathEnd = 0;
  if (t[0] == '/') {
    pathEnd = t.find('?');
  } else if (head.method == "CONNECT") {
    // authority-form (RFC 9112 section 3.2.3): no path, routed as "/".
    head.path = t.substr(0, 0);
    head.rawQuery = t.substr(t.size());
    return ParseStatus::kComplete;
  } else if (t == "*") {
    head.path = t;
    head.rawQuery = t.substr(t.size());
    return ParseStatus::kComplete;
  } else {
    // absolute-form: scheme "://" authority, then the path up to "?".
    const char first = static_cast<char>(t[0] | 0x20);
    if (first < 'a' || first > 'z') return ParseStatus::kBadRequest;
    std::size_t i = 1;
    while (i < t.size() && Is(t[i], kSchemeChar)) ++i;
    if (t.compare(i, 3, "://") != 0) return ParseStatus::kBadRequest;
    i += 3;
    while (i < t.size() && t[i] != '/' && t[i] != '?') ++i;
    pathStart = i;
    pathEnd = t.find('?', i);
  }
  if (pathEnd == std::string_view::npos) pathEnd = t.size();
  head.path = t.substr(pathStart, pathEnd - pathStart);
  head.rawQuery = t.substr(pathEnd == t.size() ? t.size() : pathEnd + 1);

  // Every "%" of the path starts an escape; the query's escapes are its parser's business.
  // Its own loop: the same check written as a function of text (inline in a header or not)
  // made the parse of a WebFinger head 7 to 9 instructions longer (callgrind, bench/micro).
  const std::string_view path = head.path;
  for (std::size_t i = 0;;) {
    const void* hit = std::memchr(path.data() + i, '%', path.size() - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - path.data());
    if (path.size() - i < 3 || !text::hex::IsDigit(path[i + 1]) ||
        !text::hex::IsDigit(path[i + 2])) {
      return ParseStatus::kBadRequest;
    }
    i += 3;
  }
  return ParseStatus::kComplete;
}

// Parses "method SP target SP HTTP/d.d" (RFC 9112 section 3), `line` without its line end.
// Returns kComplete when the line is acceptable.
ParseStatus ParseRequestLine(std::string_view line, RequestHead& head) {
  std::size_t i = 0;
  while (i < line.size() && Is(line[i], kTchar)) ++i;
  if (i == 0 || i == line.size() || line[i] != ' ') return ParseStatus::kBadRequest;
  head.method = line.substr(0, i);

  const std::size_t targetStart = ++i;
  i = Skip(line.data(), i, line.size(), kTargetChar, 0x21);
  if (i == targetStart || i == line.size() || line[i] != ' ') return ParseStatus::kBadRequest;
  head.target = line.substr(targetStart, i - targetStart);

  const std::string_view version = line.substr(i + 1);
  if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[6] != '.' ||
      !(version[5] >= '0' && version[5] <= '9') || !(version[7] >= '0' && version[7] <= '9')) {
    return ParseStatus::kBadRequest;
  }
  if (version[5] != '1') {
    // The HTTP/2 connection preface (RFC 9113 section 3.4) is handed on as a request.
    if (version == "HTTP/2.0" && head.method == "PRI" && head.target == "*") {
      head.preface = true;
      head.versionMinor = 1;
      head.path = head.target;
      head.rawQuery = head.target.substr(1);
      return ParseStatus::kComplete;
    }
    return ParseStatus::kVersionNotSupported;
  }
  // RFC 9110 section 6.2: a higher minor version is served as the highest we implement.
  head.versionMinor = version[7] == '0' ? 0 : 1;
  return ParseTarget(head);
}

// The framing and connection facts gathered over the header lines.
struct Fields {
  int hosts = 0;
  int transferEncodings = 0;
  bool chunked = false;
  bool haveLength = false;
  std::uint64_t length = 0;
};

// Content-Length = 1*DIGIT (RFC 9110 section 8.6); no sign, no list, no overflow.
bool ParseLength(std::string_view v, std::uint64_t& out) {
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// IPv4address (RFC 3986 section 3.2.2): four dec-octets, 0 to 255 without leading zeros.
bool IsIpv4(std::string_view s) {
  std::size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i == s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    while (i < s.size() && i - start < 3 && IsDigit(s[i])) value = value * 10 + (s[i++] - '0');
    if (i == start || value > 255 || (i - start > 1 && s[start] == '0')) return false;
  }
  return i == s.size();
}

// IPv6address (RFC 3986 section 3.2.2): eight groups of one to four hex digits joined by ":",
// the last two of which may be written as an IPv4 address; one "::" may stand for one or more
// groups, so with it at most seven are written out.
bool IsIpv6(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  int groups = 0;
  bool elided = false;
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    elided = true;
    i = 2;
  }
  while (i < n) {
    const std::size_t start = i;
    while (i < n && text::hex::IsDigit(s[i])) ++i;
    if (i < n && s[i] == '.') {
      // The digits just read begin the IPv4 tail, which must end the address.
      if (!IsIpv4(s.substr(start))) return false;
      groups += 2;
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == n) break;
    if (s[i] != ':' || ++i == n) return false;
    if (s[i] == ':') {
      if (elided) return false;
      elided = true;
      ++i;
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

// IPvFuture (RFC 3986 section 3.2.2): "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool IsIpvFuture(std::string_view s) {
  std::size_t i = 1;
  if (s.empty() || (s[0] | 0x20) != 'v') return false;
  while (i < s.size() && text::hex::IsDigit(s[i])) ++i;
  if (i == 1 || i == s.size() || s[i] != '.' || ++i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!Is(s[i], kHostChar) && s[i] != ':') return false;
  }
  return true;
}

// Host = uri-host [ ":" port ] (RFC 9112 section 3.2; RFC 3986 section 3.2.2). uri-host is an
// IP-literal in brackets or a reg-name: unreserved, sub-delims and pct-encoded bytes, possibly
// none. An IPv4 address is a reg-name by its bytes, so it needs no check of its own. port is
// *DIGIT, so "h:" is valid. The common case is one table lookup per byte.
bool IsValidHost(std::string_view v) {
  const std::size_t n = v.size();
  std::size_t i = 0;
  if (n > 0 && v[0] == '[') {
    const void* hit = std::memchr(v.data(), ']', n);
    if (hit == nullptr) return false;
    const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(hit) - v.data());
    const std::string_view literal = v.substr(1, close - 1);
    if (!(IsIpv6(literal) || IsIpvFuture(literal))) return false;
    i = close + 1;
  } else {
    for (;;) {
      while (i < n && Is(v[i], kHostChar)) ++i;
      if (i == n || v[i] != '%') break;
      if (text::hex::EscapedByte(v, i) < 0) return false;
      i += 3;
    }
  }
  if (i == n) return true;
  if (v[i] != ':') return false;
  ++i;
  while (i < n && IsDigit(v[i])) ++i;
  return i == n;
}

// Records one header line's meaning. Returns false when it makes the request malformed.
bool NoteField(std::string_view name, std::string_view value, Fields& f, RequestHead& head) {
  switch (name.size()) {
    case 4:
      // A second Host line is refused whatever its value (RFC 9112 section 3.2).
      if (text::EqualsLower(name, "host")) return ++f.hosts == 1 && IsValidHost(value);
      break;
    case 6:
      if (text::EqualsLower(name, "expect") && text::EqualsLower(value, "100-continue")) {
        head.expectContinue = true;
      }
      break;
    case 10:
      if (text::EqualsLower(name, "connection")) {
        // A comma-separated list of tokens (RFC 9110 section 7.6.1).
        std::size_t i = 0;
        while (i <= value.size()) {
          std::size_t end = value.find(',', i);
          if (end == std::string_view::npos) end = value.size();
          std::size_t a = i, b = end;
          while (a < b && IsOws(value[a])) ++a;
          while (b > a && IsOws(value[b - 1])) --b;
          const std::string_view token = value.substr(a, b - a);
          if (text::EqualsLower(token, "close")) head.connectionClose = true;
          if (text::EqualsLower(token, "keep-alive")) head.connectionKeepAlive = true;
          i = end + 1;
        }
      }
      break;
    case 14:
      if (text::EqualsLower(name, "content-length")) {
        std::uint64_t n = 0;
        if (!ParseLength(value, n)) return false;
        if (f.haveLength && n != f.length) return false;
        f.haveLength = true;
        f.length = n;
      }
      break;
    case 17:
      if (text::EqualsLower(name, "transfer-encoding")) {
        ++f.transferEncodings;
        f.chunked = text::EqualsLower(value, "chunked");
      }
      break;
    default: break;
  }
  return true;
}

// Whether the head with these fields may be served, and how its body is framed.
ParseStatus Conclude(const Fields& f, RequestHead& head) {
  if (head.versionMinor == 1 && !head.preface && f.hosts == 0) return ParseStatus::kBadRequest;
  if (f.transferEncodings > 0) {
    // RFC 9112 section 6.1: Transfer-Encoding on HTTP/1.0 means faulty framing, and with
    // Content-Length it is a request smuggling vector; both are refused rather than guessed.
    if (head.versionMinor == 0 || f.haveLength) return ParseStatus::kBadRequest;
    // Only "chunked" alone is implemented; anything else, a list included, is 501.
    if (f.transferEncodings != 1 || !f.chunked) return ParseStatus::kNotImplemented;
    head.body = BodyKind::kChunked;
  } else if (f.haveLength) {
    head.body = BodyKind::kLength;
    head.contentLength = f.length;
  }
  return ParseStatus::kComplete;
}

constexpr ParseResult Incomplete(std::size_t scanned) {
  return {ParseStatus::kIncomplete, 0, scanned};
}

// Parses the head in data[0, n) in one pass. Errors in the request line are returned at once;
// errors in header lines only once the final empty line is found, so that the outcome for a
// given prefix does not depend on how it arrived. kIncomplete means no line end in [0, n)
// finished the head.
ParseResult ParseWhole(const char* data, std::size_t n, RequestHead& head,
                       std::vector<Header>& headers) {
  head = RequestHead{};
  headers.clear();

  // RFC 9112 section 2.2: empty lines before the request line are ignored.
  std::size_t pos = 0;
  while (pos < n) {
    if (data[pos] == '\n') {
      ++pos;
    } else if (data[pos] == '\r' && pos + 1 < n && data[pos + 1] == '\n') {
      pos += 2;
    } else {
      break;
    }
  }
  const void* hit = std::memchr(data + pos, '\n', n - pos);
  if (hit == nullptr) return Incomplete(n);
  std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
  const std::size_t lineEnd = lf > pos && data[lf - 1] == '\r' ? lf - 1 : lf;
  if (const ParseStatus s = ParseRequestLine({data + pos, lineEnd - pos}, head);
      s != ParseStatus::kComplete) {
    return {s, 0, 0};
  }
  pos = lf + 1;

  Fields fields;
  bool bad = false;
  std::size_t end = 0;
  for (;;) {
    if (pos >= n) return Incomplete(n);
    if (data[pos] == '\n') {
      end = pos + 1;
      break;
    }
    if (data[pos] == '\r') {
      if (pos + 1 >= n) return Incomplete(n);
      if (data[pos + 1] == '\n') {
        end = pos + 2;
        break;
      }
    }
    if (!bad) {
      // name ":" OWS value OWS (RFC 9112 section 5). A leading SP or HTAB is obs-fold; white
      // space before the colon and a bare CR fail the name or value scan.
      const std::size_t nameStart = pos;
      if (!head.preface) {
        while (pos < n && Is(data[pos], kTchar)) ++pos;
      }
      if (pos >= n) return Incomplete(n);
      if (pos > nameStart && data[pos] == ':') {
        const std::string_view name(data + nameStart, pos - nameStart);
        ++pos;
        while (pos < n && IsOws(data[pos])) ++pos;
        const std::size_t valueStart = pos;
        pos = Skip(data, pos, n, kValueChar, 0x20);
        if (pos >= n || (data[pos] == '\r' && pos + 1 >= n)) return Incomplete(n);
        std::size_t next = 0;
        if (data[pos] == '\n') {
          next = pos + 1;
        } else if (data[pos] == '\r' && data[pos + 1] == '\n') {
          next = pos + 2;
        }
        if (next != 0) {
          std::size_t valueEnd = pos;
          while (valueEnd > valueStart && IsOws(data[valueEnd - 1])) --valueEnd;
          const std::string_view value(data + valueStart, valueEnd - valueStart);
          headers.push_back(Header{name, value});
          bad = !NoteField(name, value, fields, head);
          pos = next;
          continue;
        }
      }
      bad = true;
    }
    // Past an error only the end of the head is looked for.
    hit = std::memchr(data + pos, '\n', n - pos);
    if (hit == nullptr) return Incomplete(n);
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
  }
  if (bad) return {ParseStatus::kBadRequest, 0, 0};
  if (const ParseStatus s = Conclude(fields, head); s != ParseStatus::kComplete) return {s, 0, 0};
  return {ParseStatus::kComplete, end, 0};
}

// Continues the search for the end of the head from `from`, up to which an earlier call has
// looked at every line end. Each line end is classified by the bytes just before it alone:
// an empty line after a non-empty one ends the head; the first non-empty line is the request
// line, checked as soon as it is complete. No byte before `from` is read again except the
// start of the line that `from` falls into, once, when that line ends.
ParseResult Resume(const char* data, std::size_t n, std::size_t from, RequestHead& head,
                   std::vector<Header>& headers) {
  std::size_t pos = from;
  std::size_t prevLf = std::string_view::npos;  // the last line end seen in this call
  bool placed = false;  // whether the request line is known to lie before `pos`
  while (pos < n) {
    const void* hit = std::memchr(data + pos, '\n', n - pos);
    if (hit == nullptr) break;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    pos = lf + 1;
    if (LineIsEmpty(data, lf)) {
      const std::size_t start = lf == 0 || data[lf - 1] == '\n' ? lf : lf - 1;
      if (start > 0 && !LineIsEmpty(data, start - 1))
        return ParseWhole(data, lf + 1, head, headers);
    } else if (!placed) {
      std::size_t start = prevLf + 1;
      if (prevLf == std::string_view::npos) {
        const void* before = ::memrchr(data, '\n', lf);
        start = before == nullptr
                    ? 0
                    : static_cast<std::size_t>(static_cast<const char*>(before) - data) + 1;
      }
      placed = true;
      if (start == 0 || LineIsEmpty(data, start - 1)) {
        const std::size_t lineEnd = data[lf - 1] == '\r' ? lf - 1 : lf;
        const ParseStatus s = ParseRequestLine({data + start, lineEnd - start}, head);
        if (s != ParseStatus::kComplete) return {s, 0, 0};
      }
    }
    prevLf = lf;
  }
  return Incomplete(n);
}

}  // namespace

ParseResult ParseRequestHead(std::string_view input, std::size_t scanned, RequestHead& head,
                             std::vector<Header>& headers) {
  // Only the first kMaxHeadBytes bytes can hold an acceptable head.
  const std::size_t n = input.size() < kMaxHeadBytes ? input.size() : kMaxHeadBytes;
  const ParseResult r = scanned == 0 || scanned > n
                            ? ParseWhole(input.data(), n, head, headers)
                            : Resume(input.data(), n, scanned, head, headers);
  if (r.status == ParseStatus::kIncomplete && input.size() > kMaxHeadBytes) {
    return {ParseStatus::kHeadTooLarge, 0, 0};
  }
  return r;
}

namespace {

enum ChunkState : std::uint8_t {
  kSizeFirst,     // the first hex digit of a chunk size
  kSizeDigits,    // more hex digits, ";", BWS or the line end
  kSizeSpace,     // BWS after the size: only ";" may follow (RFC 9112 section 7.1.1)
  kExtension,     // skipping chunk extensions up to the line end
  kSizeLf,        // after the CR of the size line
  kData,          // `remaining_` data bytes to skip
  kDataCr,        // the CR that must follow the data
  kDataLf,        // the LF that must follow it
  kTrailerStart,  // the start of a trailer line or of the final empty line
  kTrailerLine,   // inside a trailer line
  kTrailerLf,     // after the CR of a trailer line
  kFinalLf,       // after the CR of the final empty line
  kEnded,
  kFailed,
};

// Bounds on what is skipped per line, so that a peer cannot make us walk an endless line.
constexpr std::uint32_t kMaxSizeLine = 4096;
constexpr std::uint32_t kMaxTrailerLine = 65536;

}  // namespace

ChunkStep ChunkedDecoder::Feed(std::string_view input) {
  if (state_ == kEnded) return {ChunkStatus::kDone, 0};
  if (state_ == kFailed) return {ChunkStatus::kBad, 0};
  const std::size_t n = input.size();
  std::size_t i = 0;
  const auto fail = [&] {
    state_ = kFailed;
    return ChunkStep{ChunkStatus::kBad, i};
  };
  const auto endSizeLine = [&] {
    lineBytes_ = 0;
    state_ = remaining_ == 0 ? kTrailerStart : kData;
  };
  while (i < n) {
    const char c = input[i];
    switch (state_) {
      case kData: {
        const std::uint64_t avail = n - i;
        const std::uint64_t take = remaining_ < avail ? remaining_ : avail;
        i += static_cast<std::size_t>(take);
        remaining_ -= take;
        dataBytes_ += take;
        if (remaining_ == 0) state_ = kDataCr;
        continue;
      }
      case kSizeFirst: {
        const unsigned char d = text::hex::kValue[static_cast<unsigned char>(c)];
        if (d == 0xFF) return fail();
        remaining_ = d;
        lineBytes_ = 1;
        state_ = kSizeDigits;
        break;
      }
      case kSizeDigits: {
        if (const unsigned char d = text::hex::kValue[static_cast<unsigned char>(c)]; d != 0xFF) {
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail();
          remaining_ = remaining_ << 4 | static_cast<std::uint64_t>(d);
        } else if (c == ';') {
          state_ = kExtension;
        } else if (c == ' ' || c == '\t') {
          state_ = kSizeSpace;
        } else if (c == '\r') {
          state_ = kSizeLf;
        } else if (c == '\n') {
          endSizeLine();
          break;
        } else {
          return fail();
        }
        if (++lineBytes_ > kMaxSizeLine) return fail();
        break;
      }
      case kSizeSpace:
        if (c == ';') {
          state_ = kExtension;
        } else if (c != ' ' && c != '\t') {
          return fail();
        }
        if (++lineBytes_ > kMaxSizeLine) return fail();
        break;
      case kExtension:
        if (c == '\r') {
          state_ = kSizeLf;
        } else if (c == '\n') {
          endSizeLine();
        } else if (!Is(c, kValueChar) || ++lineBytes_ > kMaxSizeLine) {
          return fail();
        }
        break;
      case kSizeLf:
        if (c != '\n') return fail();
        endSizeLine();
        break;
      case kDataCr:
        if (c != '\r') return fail();
        state_ = kDataLf;
        break;
      case kDataLf:
        if (c != '\n') return fail();
        state_ = kSizeFirst;
        break;
      case kTrailerStart:
        if (c == '\r') {
          state_ = kFinalLf;
        } else if (c == '\n') {
          state_ = kEnded;
          return {ChunkStatus::kDone, i + 1};
        } else {
          lineBytes_ = 1;
          state_ = kTrailerLine;
        }
        break;
      case kTrailerLine:
        if (c == '\r') {
          state_ = kTrailerLf;
        } else if (c == '\n') {
          state_ = kTrailerStart;
        } else if (++lineBytes_ > kMaxTrailerLine) {
          return fail();
        }
        break;
      case kTrailerLf:
        if (c != '\n') return fail();
        state_ = kTrailerStart;
        break;
      case kFinalLf:
        if (c != '\n') return fail();
        state_ = kEnded;
        return {ChunkStatus::kDone, i + 1};
      default: return fail();
    }
    ++i;
  }
  return {ChunkStatus::kMore, n};
}

}  // namespace http
