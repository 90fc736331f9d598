#include "web/parser.h"

#include <boost/beast/http/error.hpp>

#include "base/text.h"

namespace web {
namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.';
}

// The length of "scheme://" at the start of `target`, or 0.
size_t schemePrefix(std::string_view target) {
  if (target.empty() || target[0] == '/') return 0;
  size_t i = 0;
  while (i < target.size() && isSchemeChar(target[i])) ++i;
  if (i == 0 || target.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

void SplitTarget(std::string_view target, std::string* path, std::string* query,
                 std::string* authority, bool* absolute) {
  *absolute = false;
  if (size_t scheme = schemePrefix(target); scheme != 0) {
    std::string_view rest = target.substr(scheme);
    size_t end = rest.find_first_of("/?");
    authority->assign(rest.substr(0, end));
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    *absolute = true;
  }
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  if (*absolute && p.empty()) p = "/";
  path->assign(p);
  if (q != std::string_view::npos) query->assign(target.substr(q + 1));
}

RequestParser::RequestParser(Request* out, const ParseLimits& limits)
    : out_(out), limits_(limits) {
  header_limit(static_cast<std::uint32_t>(limits.headLimit));
  body_limit(limits.bodyLimit);
}

void RequestParser::refuse(unsigned status, error_code& ec) {
  refusal_ = status;
  ec = http::error::bad_value;  // stops the parser; refusal_ says why
}

size_t RequestParser::Feed(std::string_view bytes) {
  size_t used = 0;
  while (refusal_ == 0 && !is_done()) {
    error_code ec;
    bool headDone = is_header_done();
    size_t bodyBefore = out_->body.size();
    size_t n = put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec && ec != http::error::need_more) {
      if (refusal_ == 0) {  // else a callback refused, and said why
        if (ec == http::error::header_limit) refusal_ = 431;
        else if (ec == http::error::body_limit) refusal_ = 413;
        else refusal_ = 400;
      }
      break;
    }
    if (!headDone) {
      // Beast limits the request line and the fields separately; the head
      // as a whole must fit as well, including what waits for more bytes.
      headSeen_ += n;
      size_t waiting = is_header_done() ? 0 : bytes.size() - used;
      if (headSeen_ + waiting > limits_.headLimit) refusal_ = 431;
    } else if (n - (out_->body.size() - bodyBefore) > limits_.headLimit) {
      // Each put takes one piece of chunked framing, a chunk line or the
      // trailer section, which must be held whole to be parsed: none may
      // be bigger than a head.
      refusal_ = 431;
    }
    if (ec == http::error::need_more || n == 0) break;
  }
  return used;
}

void RequestParser::on_request_impl(http::verb method, boost::beast::string_view methodText,
                                    boost::beast::string_view target, int version,
                                    error_code& ec) {
  info_.version = version >= 11 ? 11 : 10;
  if (version > 11 || version < 10) return refuse(400, ec);
  // A tunnel would hand the connection to the client; nothing here offers one.
  if (method == http::verb::connect) return refuse(400, ec);
  info_.head = method == http::verb::head;
  out_->method.assign(methodText.data(), methodText.size());
  SplitTarget(std::string_view(target.data(), target.size()), &out_->path, &out_->query, &out_->host, &absoluteTarget_);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view,
                                  boost::beast::string_view text, error_code&) {
  std::string_view value(text.data(), text.size());
  if (is_header_done()) return;  // trailer fields of a chunked body: not used
  switch (name) {
    case http::field::host:
      ++hosts_;
      // An absolute-form target's authority stands in for Host.
      if (!absoluteTarget_) out_->host.assign(value);
      break;
    case http::field::content_type:
      if (out_->contentType.empty()) out_->contentType.assign(value);  // the first one counts
      break;
    case http::field::origin:
      if (out_->origin.empty()) out_->origin.assign(value);  // the first one counts
      break;
    case http::field::content_length:
      contentLength_ = true;
      break;
    case http::field::expect:
      info_.expectContinue = base::EqualsIgnoringAsciiCase(value, "100-continue");
      break;
    case http::field::transfer_encoding: {
      transferEncoding_ = true;
      noteCodings(value);
      break;
    }
    case http::field::sec_fetch_site:
      if (out_->secFetchSite.empty()) out_->secFetchSite.assign(value);  // the first one counts
      break;
    default:
      break;
  }
}

// Transfer-Encoding is a comma-separated list of codings, each perhaps
// with parameters ("chunked", "gzip;q=1"); empty elements don't count.
void RequestParser::noteCodings(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view element = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::string_view coding = base::TrimSpaceAndTab(element.substr(0, element.find(';')));
    if (coding.empty()) continue;
    lastCodingChunked_ = base::EqualsIgnoringAsciiCase(coding, "chunked");
    if (lastCodingChunked_) ++chunkedCodings_;
    else otherCoding_ = true;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  if (info_.version == 11 && hosts_ != 1) return refuse(400, ec);
  if (transferEncoding_) {
    // RFC 9112 6.1 and 6.3: anything but a final "chunked", once, on
    // HTTP/1.1 and without Content-Length, can't be framed safely.
    if (info_.version < 11 || contentLength_ || !lastCodingChunked_ || chunkedCodings_ != 1)
      return refuse(400, ec);
    if (otherCoding_) return refuse(501, ec);  // e.g. "gzip, chunked": not decoded here
  }
  info_.keepAlive = keep_alive();
  if (info_.version < 11) info_.expectContinue = false;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code&) {
  // The limit was checked against the length already.
  if (length) out_->body.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code&) {
  out_->body.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                         error_code&) {
  out_->body.append(body.data(), body.size());
  return body.size();
}

}  // namespace web
