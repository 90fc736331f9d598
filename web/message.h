// Conversion between Beast's HTTP messages and the plain Request and
// Response that handlers see. Kept apart from the socket code so that the
// same path can be driven from memory (tests, fuzzing).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/request.h"
#include "web/router.h"

namespace web {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What the response must know of its request.
struct Exchange {
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;  // HEAD: the headers of the answer, no body
};

Exchange Describe(const WireRequest& msg);

// Moves the request's method, target, Content-Type and body into a Request.
Request ToRequest(WireRequest&& msg);

// The wire form of `res`. For HEAD the body is dropped but Content-Length
// stays that of the full answer.
WireResponse ToWire(Response&& res, const Exchange& exchange);

// Runs the handler the router picks for `req`. A handler that throws (it
// shouldn't) leaves an empty 200 page rather than taking the server down.
Response Handle(const Route* route, const Request& req);

// A short plain-text answer of the server's own (400, 413, 431), after
// which the connection closes.
WireResponse ErrorResponse(unsigned status, unsigned version);

}  // namespace web
