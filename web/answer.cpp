/*
 * Builds the head and body of HTTP answers. Prepare sends a plain shared page through a small
 * per-thread cache of heads and formats a head of its own for other responses; PrepareError makes
 * the short text answers. Both end up in formatHead, which takes the Date from a per-thread copy,
 * so neither cache needs a lock. Buffers then picks the shared or the owned half of each part for
 * writing.
 */
#include "web/answer.h"

#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

namespace web {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The Date header changes once a second; format it at most that often.
struct DateText {
  std::time_t second = 0;
  char text[40] = {0};
  size_t size = 0;
};

// The reference is to this thread's copy, which a call in a later second overwrites. The initial
// second of 0 makes the first call format the text.
const DateText& currentDate() {
  thread_local DateText date;
  std::time_t now = std::time(nullptr);
  if (now != date.second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    date.size = std::strftime(date.text, sizeof date.text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    date.second = now;
  }
  return date;
}

// Fills the digits from the back: 503 is stored as 3, 0, 5 towards the front, then appended from
// p. 24 places are enough for the 20 digits of a 64-bit size, and the do-while writes "0" for
// zero.
void appendNumber(std::string& out, size_t n) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, static_cast<size_t>(end - p));
}

// The views and `extra` are borrowed, so what they point to must live until formatHead returns.
struct HeadFields {
  unsigned status = 200;
  unsigned version = 11;
  bool keepAlive = true;
  std::string_view contentType;
  std::string_view location;
  const std::vector<std::pair<std::string, std::string>>* extra = nullptr;
  size_t contentLength = 0;
};

// Appends without clearing, so `out` must come in empty.
void formatHead(const HeadFields& h, std::string* out) {
  const DateText& date = currentDate();
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(h.status));
  out->reserve(256);
  out->append(h.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(*out, h.status);
  out->push_back(' ');
  out->append(reason.data(), reason.size());
  out->append("\r\nDate: ").append(date.text, date.size);
  if (!h.contentType.empty()) out->append("\r\nContent-Type: ").append(h.contentType);
  if (!h.location.empty()) out->append("\r\nLocation: ").append(h.location);
  out->append("\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: same-origin");
  if (h.extra != nullptr) {
    for (const auto& [name, value] : *h.extra) out->append("\r\n").append(name).append(": ").append(value);
  }
  if (h.version == 10 && h.keepAlive) out->append("\r\nConnection: keep-alive");
  if (h.version != 10 && !h.keepAlive) out->append("\r\nConnection: close");
  // Stated even when it is 0, so that the client can tell where the answer ends on a connection
  // that stays open.
  out->append("\r\nContent-Length: ");
  appendNumber(*out, h.contentLength);
  out->append("\r\n\r\n");
}

// Heads of shared pages, per thread and for the current second only (they
// hold the Date). A handful of entries covers the few page, version and
// keep-alive combinations a server sees.
struct CachedHead {
  std::shared_ptr<const std::string> body;  // held, so the key can't be reused
  std::string_view contentType;
  unsigned status = 0;
  unsigned version = 0;
  bool keepAlive = false;
  std::time_t second = 0;
  std::shared_ptr<const std::string> text;
};

constexpr size_t kCachedHeads = 8;

// Whether the request was HEAD is not part of the key: the head is the same either way, so one
// entry serves both.
std::shared_ptr<const std::string> sharedHeadFor(const Response& res, const RequestInfo& info) {
  thread_local std::array<CachedHead, kCachedHeads> cache;
  thread_local size_t next = 0;
  std::time_t now = currentDate().second;
  for (CachedHead& c : cache) {
    // The body and content type are compared by address, not by text. An equal text stored
    // elsewhere is only a miss, which costs one more formatting.
    if (c.second == now && c.body == res.sharedBody && c.status == static_cast<unsigned>(res.status) &&
        c.contentType.data() == res.contentType.data() && c.version == info.version &&
        c.keepAlive == info.keepAlive)
      return c.text;
  }
  HeadFields h;
  h.status = static_cast<unsigned>(res.status);
  h.version = info.version;
  h.keepAlive = info.keepAlive;
  h.contentType = res.contentType;
  h.contentLength = res.sharedBody->size();
  std::string text;
  formatHead(h, &text);
  CachedHead& slot = cache[next];
  // Slots are refilled in turn, 7 being followed by 0. Entries of past seconds no longer match but
  // hold on to their body until their slot is reused.
  next = (next + 1) % kCachedHeads;
  slot = CachedHead{res.sharedBody, res.contentType, h.status, info.version, info.keepAlive, now,
                    std::make_shared<const std::string>(std::move(text))};
  return slot.text;
}

}  // namespace

// The buffers only point into this object or its shared strings, so it must stay in place,
// unchanged, until the write is done.
std::array<boost::asio::const_buffer, 2> Outgoing::Buffers() const {
  const std::string& h = sharedHead ? *sharedHead : head;
  const std::string& b = sharedBody ? *sharedBody : body;
  return {boost::asio::buffer(h), boost::asio::buffer(b)};
}

// Expects a fresh `out`: a shared head left from an earlier answer would win over the new one in
// Buffers.
void Prepare(Response&& res, const RequestInfo& info, Outgoing* out) {
  out->keepAlive = info.keepAlive;
  // The fast path: a shared page with nothing else to say.
  if (res.sharedBody && res.location.empty() && res.headers.empty()) {
    // Must come before the move below, as it reads the body's size and address.
    out->sharedHead = sharedHeadFor(res, info);
    if (!info.head) out->sharedBody = std::move(res.sharedBody);
    return;
  }
  HeadFields h;
  h.status = static_cast<unsigned>(res.status);
  h.version = info.version;
  h.keepAlive = info.keepAlive;
  h.contentType = res.contentType;
  h.location = res.location;
  h.extra = &res.headers;
  h.contentLength = res.sharedBody ? res.sharedBody->size() : res.body.size();
  formatHead(h, &out->head);
  if (info.head) return;
  if (res.sharedBody) out->sharedBody = std::move(res.sharedBody);
  else out->body = std::move(res.body);
}

void PrepareError(unsigned status, const RequestInfo& info, bool keepAlive, Outgoing* out) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string body;
  appendNumber(body, status);
  body.push_back(' ');
  body.append(reason.data(), reason.size());
  body.push_back('\n');
  std::vector<std::pair<std::string, std::string>> extra;
  if (status == 503) extra.emplace_back("Retry-After", "1");
  HeadFields h;
  h.status = status;
  h.version = info.version;
  h.keepAlive = keepAlive;
  h.contentType = kPlainText;
  h.extra = &extra;
  h.contentLength = body.size();
  out->keepAlive = h.keepAlive;
  // `body` is still whole here; its length, 24 for "503 Service Unavailable" and the newline, was
  // taken above and holds for HEAD too.
  formatHead(h, &out->head);
  if (!info.head) out->body = std::move(body);
}

}  // namespace web
