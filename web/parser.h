// Reads one HTTP/1.x request, from bytes as they arrive, into a plain
// Request. Beast's basic_parser does the tokenising; this class keeps only
// what handlers and the connection need, so no header is ever stored in a
// container that could throw, and it checks framing itself (RFC 9112):
//
//   - empty lines before the request line are skipped, counted with the
//     head;
//   - a request line longer than headLimit is refused with 414; a head
//     over headLimit bytes, or a chunk line or trailer section as big,
//     with 431; a body over bodyLimit with 413;
//   - a version other than HTTP/1.x is 505; a 1.x after 1.1 is read, and
//     answered, as 1.1; a line without a version is 400;
//   - a bare LF or a CR without its LF in the head or the chunked framing
//     is 400 as soon as it arrives;
//   - Transfer-Encoding must end in "chunked", once, on HTTP/1.1 only and
//     never beside Content-Length (400); a coding other than chunked is 501;
//   - an HTTP/1.1 request needs exactly one Host, and every Host must be
//     uri-host [":" port] ("a,b" and "host:" pass), its host not empty
//     on HTTP/1.1 (400);
//   - the target is origin-form ("/..."), absolute-form, or "*" for
//     OPTIONS; anything else is 400, and so is CONNECT: nothing here tunnels;
//   - an absolute-form target ("http://host/login?x") is taken by its path
//     and query, its authority, which must pass as a Host without an empty
//     host, standing in for Host.
//
// A refusal comes back as the status to answer with; the connection closes
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "web/request.h"

namespace web {

struct ParseLimits {
  size_t headLimit = size_t{64} * 1024;  // request line, header fields and the blank line
  size_t bodyLimit = size_t{64} * 1024;  // the body after any chunked framing is removed
};

// What the connection must know of a request besides the Request itself.
struct RequestInfo {
  unsigned version = 11;  // 10 or 11
  bool keepAlive = true;
  bool head = false;            // HEAD: the answer's headers only
  bool expectContinue = false;  // "Expect: 100-continue" on HTTP/1.1
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `*out`, which must be empty (a fresh or cleared Request).
  RequestParser(Request* out, const ParseLimits& limits);

  // Feeds `bytes`; returns how many were used. Bytes not used must be
  // offered again, with more after them. After a refusal, nothing more.
  // With HeadEnd it stops where the head ends, so that the caller may
  // find room for the body before any of it is taken (a body of known
  // length is reserved whole as it begins).
  enum class Until { End, HeadEnd };
  size_t Feed(std::string_view bytes, Until until = Until::End);

  bool Done() const { return is_done(); }
  bool HeadDone() const { return is_header_done(); }
  // 0 while all is well, else the status to refuse the request with.
  unsigned Refusal() const { return refusal_; }
  const RequestInfo& Info() const { return info_; }

 private:
  void refuse(unsigned status, boost::beast::error_code& ec);
  size_t refuseLine(unsigned status, size_t used);
  size_t startLine(std::string_view bytes);
  void checkWaiting(std::string_view waiting);
  void noteCodings(std::string_view list);

  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  Request* out_;
  ParseLimits limits_;
  RequestInfo info_;
  unsigned refusal_ = 0;
  size_t headSeen_ = 0;  // bytes of the head used so far
  size_t streamUsed_ = 0;  // bytes used so far
  size_t checkedTo_ = 0;   // bytes (from the first) whose line ends were checked
  size_t lineChecked_ = 0;  // bytes of an unfinished request line checked
  bool lineDone_ = false;
  unsigned hosts_ = 0;
  bool absoluteTarget_ = false;
  bool contentLength_ = false;
  bool transferEncoding_ = false;
  bool lastCodingChunked_ = false;
  bool otherCoding_ = false;
  unsigned chunkedCodings_ = 0;
};

// Splits a request target into path and query. An absolute-form target
// ("http://host:8080/login?x") gives its path ("/" when it has none) and
// sets `*authority` ("host:8080"); other targets leave it untouched.
void SplitTarget(std::string_view target, std::string* path, std::string* query,
                 std::string* authority, bool* absolute);

}  // namespace web
