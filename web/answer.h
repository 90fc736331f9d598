// The wire form of answers: a handler's Response, or one of the server's
// own short answers, as a head (status line and header fields) and a body
// ready for one gathered write.
//
// Every answer carries Date, X-Content-Type-Options: nosniff and
// Referrer-Policy: same-origin; Connection says close (HTTP/1.1) or
// keep-alive (HTTP/1.0) when that differs from the version's default.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>

#include "web/parser.h"
#include "web/request.h"

namespace web {

// An answer on its way out. Head and body are each either owned or shared
// with other answers: a page rendered once, and its head for the current
// second, go out to many connections without being copied.
struct Outgoing {
  std::string head;
  std::shared_ptr<const std::string> sharedHead;  // used instead of head when set
  std::string body;
  std::shared_ptr<const std::string> sharedBody;  // used instead of body when set
  bool keepAlive = true;

  std::array<boost::asio::const_buffer, 2> Buffers() const;
};

// Turns `res` into the answer to a request described by `info`. For HEAD
// the body is left out but Content-Length stays that of the full answer.
void Prepare(Response&& res, const RequestInfo& info, Outgoing* out);

// The server's own answer: a short plain-text page for `status` (400, 413,
// 414, 431, 501, 505, or 503 with Retry-After: 1), saying whether the
// connection stays open.
void PrepareError(unsigned status, const RequestInfo& info, bool keepAlive, Outgoing* out);

}  // namespace web
