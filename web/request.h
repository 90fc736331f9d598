// The plain request and response that handlers see. Nothing here touches
// a socket: the server fills a Request from the wire and writes the
// Response a handler filled.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct Request {
  std::string method;       // as sent, case kept ("GET", "get", "HEAD", ...)
  std::string path;         // the target up to '?', not decoded
  std::string query;        // the target after '?', not decoded
  std::string contentType;  // the Content-Type header, empty when absent
  // The headers that say where a submission comes from; empty when absent.
  std::string host;          // Host (for an absolute-form target, its authority)
  std::string origin;        // Origin
  std::string secFetchSite;  // Sec-Fetch-Site
  // X-Forwarded-For, repeated lines joined by commas: whose turn it is on
  // the worker pool behind a proxy (see web/client.h), nothing else.
  std::string forwardedFor;
  std::string body;          // the whole body, any framing already removed
};

struct Response {
  int status = 200;
  std::string_view contentType;  // a constant such as kHtml; empty: no Content-Type
  std::string location;          // empty: no Location header
  // Further header fields, sent in this order after the server's own.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A page rendered once and shared between answers; when set, it is
  // sent instead of `body`, without being copied.
  std::shared_ptr<const std::string> sharedBody;
  // Set by a handler when the request proved its sender is the owner (a
  // correct password): the worker pool then lets that client go first.
  bool provesOwner = false;
};

// A request handler fills the response for a request.
using Handler = std::function<void(Response&, const Request&)>;

// Makes `res` a 303 redirect to `target`.
inline void Redirect(Response& res, std::string target) {
  res.status = 303;
  res.location = std::move(target);
  res.contentType = {};
  res.body.clear();
  res.sharedBody.reset();
}

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

}  // namespace web
