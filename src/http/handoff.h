#pragma once
// From a parsed request head to what the handler and the response writer see of it: the Request
// (views into the head) and the AnswerContext. The worker loop hands every request on this way;
// tests that drive the handlers without sockets do the same.

#include <span>

#include "http/parser.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// What the writer needs to know of the request `head` announces; `hasBody`: it carries a body.
AnswerContext AnswerContextFor(const RequestHead& head, bool hasBody);

// Points `request` at `head` and `headers` and clears its routing record; its path scratch is
// left as it is, so that its capacity is reused.
void FillRequest(const RequestHead& head, std::span<const Header> headers, Request& request);

}  // namespace http
