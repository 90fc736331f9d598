// The plain request and response that handlers see. Nothing here touches
// a socket: the server fills a Request from the wire and writes the
// Response a handler filled.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace web {

struct Request {
  std::string method;       // as sent, case kept ("GET", "get", "HEAD", ...)
  std::string path;         // the target up to '?', not decoded
  std::string query;        // the target after '?', not decoded
  std::string contentType;  // the Content-Type header, empty when absent
  std::string body;         // the whole body, any framing already removed
};

struct Response {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string location;     // empty: no Location header
  std::string body;
};

// A request handler fills the response for a request.
using Handler = std::function<void(Response&, const Request&)>;

// Makes `res` a 303 redirect to `target`.
inline void Redirect(Response& res, std::string target) {
  res.status = 303;
  res.location = std::move(target);
  res.contentType.clear();
  res.body.clear();
}

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

}  // namespace web
