#include "web/parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string>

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved / sub-delims (RFC 3986 2.2, 2.3), looked up: every request's
// Host goes through it.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  return table;
}();

bool isHostChar(char c) { return kHostChars[static_cast<unsigned char>(c)]; }

// reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address
// is one too.
bool isRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!isHostChar(s[i])) {
      return false;
    }
  }
  return true;
}

// What stands between the brackets of an IP literal: an IPv6 address or
// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool isIpLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!isHexDigit(s[i])) return false;
    for (size_t i = dot + 1; i < s.size(); ++i)
      if (!isHostChar(s[i]) && s[i] != ':') return false;
    return true;
  }
  char text[INET6_ADDRSTRLEN];
  if (s.size() >= sizeof text) return false;
  s.copy(text, s.size());
  text[s.size()] = '\0';
  in6_addr address{};
  return inet_pton(AF_INET6, text, &address) == 1;
}

// Host = uri-host [ ":" port ] (RFC 9112 3.2, RFC 3986 3.2.2). The port
// may be empty ("host:"); the host only where `needHost` is false.
bool isValidHost(std::string_view value, bool needHost) {
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) return false;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = value.find(':');
    host = value.substr(0, colon);
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
    if (!isRegName(host)) return false;
  }
  for (char c : port)
    if (!isDigit(c)) return false;
  return !host.empty() || !needHost;
}

bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

constexpr size_t kBadLineEnd = std::string_view::npos;

// Checks the line ends in `bytes` from `from` on: every LF must follow a
// CR and every CR come before a LF. `bytes` starts where a line Beast took
// ended, so a LF first is a bare one. Returns how far the check got (a CR
// at the end waits for the next byte), or kBadLineEnd.
size_t checkLineEnds(std::string_view bytes, size_t from) {
  for (size_t i = from; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return kBadLineEnd;
    if (bytes[i] == '\r') {
      if (i + 1 == bytes.size()) return i;
      if (bytes[i + 1] != '\n') return kBadLineEnd;
    }
  }
  return bytes.size();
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

size_t RequestParser::Feed(std::string_view bytes, Until until) {
  size_t used = 0;
  if (!lineDone_) {
    used = startLine(bytes);
    if (!lineDone_) return used;
  }
  while (refusal_ == 0 && !is_done()) {
    error_code ec;
    bool headDone = is_header_done();
    size_t bodyBefore = out_->body.size();
    size_t n = put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    streamUsed_ += n;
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
    if (ec == http::error::need_more && refusal_ == 0) checkWaiting(bytes.substr(used));
    if (ec == http::error::need_more || n == 0) break;
    if (!headDone && is_header_done() && until == Until::HeadEnd) break;
  }
  return used;
}

// Beast parses the rest of a head, a chunk line or the trailer section
// only once its CRLF CRLF (or CRLF) has come: a bare LF in what it waits
// on would hold the connection open for one that may never come.
void RequestParser::checkWaiting(std::string_view waiting) {
  size_t from = checkedTo_ > streamUsed_ ? checkedTo_ - streamUsed_ : 0;
  size_t to = checkLineEnds(waiting, from);
  if (to == kBadLineEnd) refusal_ = 400;
  else checkedTo_ = streamUsed_ + to;
}

// RFC 9112 2.2: empty lines before the request line are skipped (an old
// client's CRLF after a body), counted with the head. The request line is
// checked here and given to Beast alone, once whole: Beast would wait for
// the end of the head before it looks at a line that came in pieces, and
// it refuses versions that are only to be read as 1.1.
size_t RequestParser::startLine(std::string_view bytes) {
  size_t at = 0;
  while (bytes.size() - at >= 2 && bytes[at] == '\r' && bytes[at + 1] == '\n') at += 2;
  if (at > 0) lineChecked_ = 0;
  headSeen_ += at;
  streamUsed_ += at;
  std::string_view line = bytes.substr(at);
  size_t lf = line.find('\n', lineChecked_);  // none before: a line that trickles is read once
  if (lf == std::string_view::npos) {
    // Beast checks a whole line; a control byte in an unfinished one (bar
    // a CR at its end) is refused as it arrives, not when the line is whole.
    for (size_t i = lineChecked_; i < line.size(); ++i) {
      if (isControl(line[i]) && !(line[i] == '\r' && i + 1 == line.size()))
        return refuseLine(400, at);
    }
    lineChecked_ = !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
    // 414 when the line with its CRLF can't fit in a head, 431 when the
    // empty lines before it leave it no room.
    if (line.size() >= limits_.headLimit) return refuseLine(414, at);
    if (headSeen_ + line.size() >= limits_.headLimit) return refuseLine(431, at);
    return at;
  }
  line = line.substr(0, lf + 1);
  if (line.size() > limits_.headLimit) return refuseLine(414, at);
  if (lf == 0 || line[lf - 1] != '\r') return refuseLine(400, at);

  // method SP request-target SP HTTP-version CRLF: the version is the
  // line's last 8 bytes before the CRLF; Beast checks the rest.
  if (line.size() < 11 || line[line.size() - 11] != ' ') return refuseLine(400, at);
  const char* version = line.data() + line.size() - 10;
  if (std::string_view(version, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7]))
    return refuseLine(400, at);
  if (version[5] != '1') return refuseLine(505, at);

  error_code ec;
  size_t n = 0;
  if (version[7] > '1') {
    // RFC 9112 2.3: a later 1.x is read, and answered, as 1.1.
    std::string copy(line);
    copy[copy.size() - 3] = '1';
    n = put(boost::asio::buffer(copy), ec);
  } else {
    n = put(boost::asio::const_buffer(line.data(), line.size()), ec);
  }
  if (ec != http::error::need_more || n != line.size()) {
    if (refusal_ == 0) refusal_ = 400;  // else a callback refused, and said why
    return at;
  }
  lineDone_ = true;
  headSeen_ += n;
  streamUsed_ += n;
  return at + n;
}

size_t RequestParser::refuseLine(unsigned status, size_t used) {
  refusal_ = status;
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
  std::string_view text(target.data(), target.size());
  SplitTarget(text, &out_->path, &out_->query, &out_->host, &absoluteTarget_);
  // RFC 9112 3.2: origin-form or absolute-form; "*" only for OPTIONS, and
  // the authority form only for CONNECT, refused above.
  if (text == "*") {
    if (method != http::verb::options) return refuse(400, ec);
  } else if ((text.empty() || text.front() != '/') && !absoluteTarget_) {
    return refuse(400, ec);
  }
  // An http URI's host is never empty (RFC 9110 4.2.1), nor has it user
  // information here.
  if (absoluteTarget_ && !isValidHost(out_->host, true)) return refuse(400, ec);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view text, error_code& ec) {
  std::string_view value(text.data(), text.size());
  if (is_header_done()) return;  // trailer fields of a chunked body: not used
  switch (name) {
    case http::field::host:
      ++hosts_;
      // RFC 9112 3.2: 400 for an invalid value; only HTTP/1.0 may leave
      // the host out.
      if (!isValidHost(value, info_.version == 11)) return refuse(400, ec);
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
    case http::field::unknown:
      // Beast has no name of its own for it. The lines make one list.
      if (base::EqualsIgnoringAsciiCase(std::string_view(nameText.data(), nameText.size()),
                                        "X-Forwarded-For")) {
        if (!out_->forwardedFor.empty()) out_->forwardedFor += ',';
        out_->forwardedFor.append(value);
      }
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
