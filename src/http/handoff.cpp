// The hand-off from a parsed head to the handler's Request and the writer's AnswerContext.
#include "http/handoff.h"

namespace http {

AnswerContext AnswerContextFor(const RequestHead& head, bool hasBody) {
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

void FillRequest(const RequestHead& head, std::span<const Header> headers, Request& request) {
  request.method = head.method;
  request.target = head.target;
  request.path = head.path;
  request.rawQuery = head.rawQuery;
  request.versionMinor = head.versionMinor;
  request.headers = headers;
  request.params.count = 0;
}

}  // namespace http
