#pragma once
// From a parsed request head to what the handler and the response writer see of it: the Request
// (views into the head) and the AnswerContext. The worker loop hands every request on this way;
// tests that drive the handlers without sockets do the same.

#include <span>

#include "http/codec/parser.h"
#include "http/codec/response_writer.h"
#include "http/request.h"

namespace http {

// What the writer needs to know of the request `head` announces; `hasBody`: it carries a body.
// Inline, as FillRequest: both run for every request.
inline AnswerContext AnswerContextFor(const RequestHead& head, bool hasBody) {
  AnswerContext context;
  context.versionMinor = head.versionMinor;
  context.headMethod = head.method == "HEAD";
  context.closeToken = head.connectionClose;
  context.keepAliveToken = head.connectionKeepAlive;
  // No "100 Continue" is ever sent, so a client that waits for one sends its body late or
  // never: the connection cannot be reused safely.
  context.forcedClose = head.expectContinue && head.versionMinor >= 1 && hasBody;
  return context;
}

// Points `request` at `head` and `headers` and clears its routing record; its path scratch is
// left as it is, so that its capacity is reused.
inline void FillRequest(const RequestHead& head, std::span<const Header> headers,
                        Request& request) {
  request.method = head.method;
  request.target = head.target;
  request.path = head.path;
  request.rawQuery = head.rawQuery;
  request.versionMinor = head.versionMinor;
  request.headers = headers;
  request.params.count = 0;
}

}  // namespace http
