/*
 * Carries an exchange between Beast's messages and the plain structs handlers use. Describe notes
 * what the answer depends on, while ToRequest copies the fields out and moves the body, leaving
 * the message spent. ToWire later joins the handler's Response with that Exchange. ErrorResponse
 * needs neither struct, and both take their Date from a per-thread cache.
 */
#include "web/message.h"

#include <ctime>
#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace web {
namespace http = boost::beast::http;

namespace {

// The Date header changes once a second; format it at most that often.
std::string_view httpDate() {
  // One cache per thread, so no lock is needed. The returned view points into text, which a call
  // in a later second overwrites: copy it before then, as msg.set does.
  thread_local std::time_t cached = 0;
  thread_local char text[40] = {0};
  thread_local size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached = now;
  }
  return std::string_view(text, size);
}

}  // namespace

Exchange Describe(const WireRequest& msg) {
  Exchange ex;
  ex.version = msg.version();
  ex.keepAlive = msg.keep_alive();
  ex.head = msg.method_string() == "HEAD";
  return ex;
}

Request ToRequest(WireRequest&& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  std::string_view target = msg.target();
  size_t q = target.find('?');
  // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c". Without one, q is npos and the whole
  // target is the path.
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  auto copy = [&msg](http::field f, std::string* out) {
    auto it = msg.find(f);
    if (it != msg.end()) *out = std::string(it->value());
  };
  copy(http::field::content_type, &req.contentType);
  copy(http::field::host, &req.host);
  copy(http::field::origin, &req.origin);
  if (auto it = msg.find("Sec-Fetch-Site"); it != msg.end()) req.secFetchSite = std::string(it->value());
  req.body = std::move(msg.body());
  return req;
}

WireResponse ToWire(Response&& res, const Exchange& exchange) {
  WireResponse msg{static_cast<http::status>(res.status), exchange.version};
  msg.set(http::field::date, httpDate());
  if (!res.contentType.empty()) msg.set(http::field::content_type, res.contentType);
  if (!res.location.empty()) msg.set(http::field::location, res.location);
  for (auto& [name, value] : res.headers) msg.set(name, value);
  msg.keep_alive(exchange.keepAlive);
  // Copied, not moved: other answers may share this page.
  if (res.sharedBody) res.body = *res.sharedBody;
  if (exchange.head) {
    // Set by hand, since prepare_payload would count the empty message body and announce 0.
    msg.content_length(res.body.size());
  } else {
    msg.body() = std::move(res.body);
    msg.prepare_payload();
  }
  return msg;
}

Response Handle(const Route* route, const Request& req) {
  Response res;
  if (route == nullptr) return res;
  try {
    route->handler(res, req);
  } catch (...) {
    res = Response{};
  }
  return res;
}

WireResponse ErrorResponse(unsigned status, unsigned version) {
  auto code = static_cast<http::status>(status);
  // Any version but 10 is answered as 1.1, so 9 or 20 gives 11.
  WireResponse msg{code, version == 10 ? 10u : 11u};
  msg.set(http::field::date, httpDate());
  msg.set(http::field::content_type, "text/plain; charset=utf-8");
  msg.keep_alive(false);
  msg.body() = std::to_string(status) + " " + std::string(http::obsolete_reason(code)) + "\n";
  msg.prepare_payload();
  return msg;
}

}  // namespace web
