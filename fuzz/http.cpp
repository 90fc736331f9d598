// Raw HTTP bytes through the steps a connection takes (Session in
// web/session.h), without a socket: the bytes arrive in reads whose sizes
// the input picks, each read is fed to RequestParser after what the last
// one left unused, a refusal is answered with PrepareError and ends the
// connection, and a finished request is routed over main.cpp's route table
// (the real home page, setup and sign-in), handled and made into an answer
// by Prepare. Pipelined requests are answered in turn, up to kMaxAnswers.
//
// Input layout: four control bytes, then what the client sends.
//   [0]    '!' leaves setup open, so a valid submission runs bcrypt at the
//          real cost (slow: only inputs that ask for it pay); any other
//          byte has an administrator whose hash is cost 04, so sign-in
//          checks stay cheap. An odd byte gives the site a name that must
//          be escaped, an even one the default name.
//   [1..3] read sizes, used in turn; see readSize.
//
// Besides "never throws, never trips a sanitizer", every answer must be
// well formed: a status line of the request's version, header lines that
// are plain "Name: value" text, "X-Content-Type-Options: nosniff", a
// Content-Length equal to the body's size (for HEAD: no body, the length
// of the full answer), "Connection: close" exactly when the connection
// ends. Refusals are 400/413/414/431/501/503/505. A request that reaches
// a handler has a head within the 64 KiB limit (any empty lines before it
// included), a target in origin form (absolute form gives its path; "*"
// only for OPTIONS), a body that is what it sent (chunked framing
// removed), and no chunk line or trailer section over 64 KiB either.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "fuzz/fuzz_util.h"
#include "handlers/auth.h"
#include "home.h"
#include "web/answer.h"
#include "web/client.h"
#include "web/parser.h"
#include "web/router.h"
#include "web/server.h"
#include "web/templates.h"

namespace {

constexpr std::string_view kPassword = "fuzz pw";
// bcrypt of kPassword at cost 04.
constexpr std::string_view kCheapHash =
    "$2a$04$abcdefghijklmnopqrstuuEPOoFqM3r6FFJ5gPglDE3901f7W8rzS";
constexpr std::string_view kPlainName = "Unnamed Download Listing";
constexpr std::string_view kMarkupName = "Fuzz & Sons <files>";
constexpr std::string_view kMarkupNameEscaped = "Fuzz &amp; Sons &lt;files&gt;";
constexpr size_t kMaxAnswers = 16;
constexpr size_t kControlBytes = 4;

web::TemplateSet templates;
web::Router router;
const web::Route* homeRoute = nullptr;
config::Config withAdmin;

// A read size from one control byte: 0 takes everything left at once;
// otherwise the low six bits give 1-64 and the top two a scale of 1, 32,
// 1024 or 32768, so splits fall anywhere from single bytes to past the
// head limit. The server reads at most 16 KiB at a time (0x8f here); a
// larger read stands for bytes that piled up while the parser waited.
size_t readSize(uint8_t b) {
  if (b == 0) return SIZE_MAX;
  return static_cast<size_t>((b & 63) + 1) << (5 * (b >> 6));
}

// The client's side of the connection: what it sends, in reads.
struct Client {
  std::string_view stream;  // everything the client sends
  size_t sent = 0;          // bytes of it read by the server so far
  uint8_t sizes[3] = {0, 0, 0};
  size_t turn = 0;

  // Appends the next read to `*pending`; false once the client is done.
  bool Read(std::string* pending) {
    if (sent == stream.size()) return false;
    size_t n = std::min(readSize(sizes[turn++ % 3]), stream.size() - sent);
    pending->append(stream.substr(sent, n));
    sent += n;
    return true;
  }
};

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isFieldText(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

bool parseNumber(std::string_view s, size_t* n) {
  if (s.empty() || s.size() > 18) return false;
  *n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    *n = *n * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// The fields of an answer's head that the checks look at.
struct AnswerHead {
  unsigned status = 0;
  size_t contentLength = 0;
  std::string_view connection;  // empty when absent
  bool hasLocation = false;
  bool retryAfter = false;
};

// Checks the form of `head` and returns what it says.
AnswerHead readHead(std::string_view head, unsigned version) {
  AnswerHead h;
  FUZZ_CHECK(head.size() >= 4 && head.find("\r\n\r\n") == head.size() - 4);
  head.remove_suffix(2);  // each line now ends in CRLF

  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  head.remove_prefix(eol + 2);
  FUZZ_CHECK(statusLine.substr(0, 9) == (version == 10 ? "HTTP/1.0 " : "HTTP/1.1 "));
  size_t code = 0;
  FUZZ_CHECK(parseNumber(statusLine.substr(9, 3), &code) && code >= 100 && code <= 599);
  FUZZ_CHECK(statusLine.size() > 13 && statusLine[12] == ' ' &&
             isFieldText(statusLine.substr(13)));
  h.status = static_cast<unsigned>(code);

  unsigned lengths = 0, nosniff = 0, dates = 0;
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    FUZZ_CHECK(std::all_of(name.begin(), name.end(), isTokenChar));
    FUZZ_CHECK(isFieldText(value));
    if (name == "Content-Length") {
      ++lengths;
      FUZZ_CHECK(parseNumber(value, &h.contentLength));
    } else if (name == "X-Content-Type-Options") {
      nosniff += value == "nosniff";
    } else if (name == "Date") {
      ++dates;
    } else if (name == "Connection") {
      FUZZ_CHECK(h.connection.empty());
      h.connection = value;
    } else if (name == "Location") {
      FUZZ_CHECK(!h.hasLocation && value.substr(0, 1) == "/");
      h.hasLocation = true;
    } else if (name == "Retry-After") {
      h.retryAfter = value == "1";
    }
  }
  FUZZ_CHECK(lengths == 1);
  FUZZ_CHECK(nosniff == 1);
  FUZZ_CHECK(dates == 1);
  return h;
}

// Checks an answer to a request described by `info`. `fullSize` is the
// body the answer would have if the request were not HEAD.
AnswerHead checkAnswer(const web::Outgoing& out, const web::RequestInfo& info, size_t fullSize) {
  auto buffers = out.Buffers();
  std::string_view head(static_cast<const char*>(buffers[0].data()), buffers[0].size());
  AnswerHead h = readHead(head, info.version);
  FUZZ_CHECK(h.contentLength == fullSize);
  FUZZ_CHECK(buffers[1].size() == (info.head ? 0 : fullSize));
  // Each version's default goes unsaid; the other is spelled out.
  if (info.version == 10) FUZZ_CHECK(h.connection == (out.keepAlive ? "keep-alive" : ""));
  else FUZZ_CHECK(h.connection == (out.keepAlive ? "" : "close"));
  FUZZ_CHECK(h.hasLocation == (h.status == 303));
  FUZZ_CHECK(h.retryAfter == (h.status == 503));
  return h;
}

// Session::refuse: the server's own answer, then the connection closes.
void refuse(unsigned status, const web::RequestInfo& info) {
  FUZZ_CHECK(status == 400 || status == 413 || status == 414 || status == 431 || status == 501 ||
             status == 503 || status == 505);
  web::RequestInfo full = info;
  full.head = false;
  web::Outgoing whole;
  web::PrepareError(status, full, false, &whole);
  web::Outgoing out;
  web::PrepareError(status, info, false, &out);
  FUZZ_CHECK(!out.keepAlive);
  FUZZ_CHECK(checkAnswer(out, info, whole.Buffers()[1].size()).status == status);
}

// The size of the head at the start of `request`: any empty lines, then
// up to and including the blank line, or SIZE_MAX when it is longer than
// `limit`.
size_t headSize(std::string_view request, size_t limit) {
  size_t start = 0;
  while (request.substr(start, 2) == "\r\n") start += 2;
  size_t end = request.substr(0, limit).find("\r\n\r\n", start);
  return end == std::string_view::npos || end + 4 > limit ? SIZE_MAX : end + 4;
}

bool parseHex(std::string_view s, size_t* n) {
  size_t digits = 0;
  *n = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    if (*n > (SIZE_MAX >> 4)) return false;
    *n = *n * 16 + static_cast<size_t>(d);
    ++digits;
  }
  return digits > 0;
}

// Checks the body of a request the parser finished: `framed` is all of it
// after the head. Either it is the body itself (Content-Length, or none),
// or chunked framing whose data is the body. What the server must hold
// whole before it can parse it (a chunk line, the trailer section) is no
// bigger than a head may be.
void checkBody(std::string_view framed, std::string_view body, size_t limit) {
  if (framed == body) return;
  std::string_view data = body;
  while (true) {
    size_t eol = framed.find("\r\n");
    FUZZ_CHECK(eol != std::string_view::npos);
    FUZZ_CHECK(eol + 2 <= limit);  // the chunk line
    size_t size = 0;
    FUZZ_CHECK(parseHex(framed.substr(0, eol), &size));
    framed.remove_prefix(eol + 2);
    if (size == 0) break;
    FUZZ_CHECK(size <= data.size() && framed.substr(0, size) == data.substr(0, size));
    FUZZ_CHECK(framed.substr(size, 2) == "\r\n");
    data.remove_prefix(size);
    framed.remove_prefix(size + 2);
  }
  FUZZ_CHECK(data.empty());
  // The trailer fields and the blank line that ends them.
  FUZZ_CHECK(framed.size() >= 2 && framed.substr(framed.size() - 2) == "\r\n");
  FUZZ_CHECK(framed.size() <= limit);
}

// A setup that wins saves "config.toml" in the working directory, so the
// target runs in a scratch one. libFuzzer reads its arguments only after
// LLVMFuzzerInitialize returns, so the relative paths among them (corpus
// folders, inputs, artifact prefix, dictionary) are made absolute first.
void enterScratchDirectory(int* argc, char*** argv) {
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  char* cwd = ::getcwd(nullptr, 0);
  FUZZ_CHECK(cwd != nullptr);
  const std::string here = std::string(cwd) + "/";
  std::free(cwd);
  for (int i = 0; i < *argc; ++i) {
    std::string arg = (*argv)[i];
    size_t at = 0;  // where the path starts
    if (arg.rfind('-', 0) == 0) {
      at = std::string::npos;
      for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="})
        if (arg.rfind(flag, 0) == 0) at = flag.size();
    }
    if (i > 0 && at != std::string::npos && arg.size() > at && arg[at] != '/')
      arg.insert(at, here);
    args.push_back(std::move(arg));
  }
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  *argv = pointers.data();
  FUZZ_CHECK(::chdir(fuzz::MakeTempDir().c_str()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  enterScratchDirectory(argc, argv);
  auto [loaded, err] = web::LoadTemplates(WRENFOLD_TEMPLATE_DIR "/*.html");
  if (err) fuzz::Fail(err.text().c_str());
  templates = std::move(loaded);

  withAdmin.AdminUser = "admin";
  withAdmin.AdminPasswordHash = std::string(kCheapHash);
  FUZZ_CHECK(auth::CheckPassword(withAdmin.AdminPasswordHash, kPassword));

  // As main.cpp builds it.
  web::AddRoute(&router, "/", home::Handler(web::Lookup(templates, "home.html")));
  web::AddRoute(&router, "/setup", handlers::Setup(web::Lookup(templates, "setup.html")),
                handlers::SetupHashes, web::JobKind::SlowOnce);
  web::AddRoute(&router, "/login", handlers::Login(web::Lookup(templates, "login.html")),
                handlers::LoginHashes);
  homeRoute = web::Match(router, "/");
  FUZZ_CHECK(homeRoute != nullptr && homeRoute->pattern == "/");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes) return 0;
  config::Config record = data[0] == '!' ? config::Config{} : withAdmin;
  const bool markupName = (data[0] & 1) != 0;
  record.SiteName = markupName ? kMarkupName : kPlainName;
  handlers::Publish(record);

  Client client;
  client.stream = std::string_view(reinterpret_cast<const char*>(data) + kControlBytes,
                                   size - kControlBytes);
  std::copy(data + 1, data + kControlBytes, client.sizes);
  const web::ServerLimits limits;
  const web::ParseLimits parseLimits{limits.headLimit, limits.bodyLimit};

  std::string pending;  // read and not yet used, as Session's pending_
  size_t parsed = 0;    // bytes of the stream the parser has used
  for (size_t answers = 0; answers < kMaxAnswers; ++answers) {
    // A pipelined request already read goes first; else wait for bytes.
    if (pending.empty() && !client.Read(&pending)) return 0;
    const size_t start = parsed;
    web::Request req;
    web::RequestParser parser(&req, parseLimits);
    while (true) {
      // As Session::feed: the head first, then the body (once it has its room).
      size_t used = parser.Feed(pending, web::RequestParser::Until::HeadEnd);
      FUZZ_CHECK(used <= pending.size());
      pending.erase(0, used);
      parsed += used;
      if (parser.Refusal() != 0) return refuse(parser.Refusal(), parser.Info()), 0;
      // Session::afterFeed: unparsed bytes past a head's worth.
      if (pending.size() > limits.headLimit) return refuse(431, parser.Info()), 0;
      if (parser.Done()) break;
      if (used > 0 && !pending.empty()) continue;  // the body behind a head just ended
      // The client stopped mid-request: the connection ends unanswered.
      if (!client.Read(&pending)) return 0;
    }

    const web::RequestInfo info = parser.Info();
    // The request as sent, checked against what the parser made of it.
    std::string_view sent = client.stream.substr(start, parsed - start);
    size_t head = headSize(sent, limits.headLimit);
    FUZZ_CHECK(head != SIZE_MAX);
    FUZZ_CHECK(req.body.size() <= limits.bodyLimit);
    checkBody(sent.substr(head), req.body, limits.headLimit);
    FUZZ_CHECK(info.head == (req.method == "HEAD"));
    FUZZ_CHECK(req.path.substr(0, 1) == "/" || (req.path == "*" && req.method == "OPTIONS"));

    // Session::clientOf, as from a proxy on the host (127.0.0.1).
    web::Peer onHost;
    onHost.key = {0, 0xffff7f000001};
    onHost.proxy = true;
    (void)web::ClientOf(onHost, req.forwardedFor);

    const web::Route* route = web::Match(router, req.path);
    FUZZ_CHECK(route != nullptr);
    web::Response res = web::Handle(route, req);
    FUZZ_CHECK(res.status == 200 || res.status == 303);
    if (route == homeRoute && !info.head) {
      // The page shows the name published for this input, not one cached
      // from an earlier input.
      FUZZ_CHECK(res.status == 200 && res.sharedBody);
      std::string_view page = *res.sharedBody;
      FUZZ_CHECK((page.find(kMarkupNameEscaped) != std::string_view::npos) == markupName);
      FUZZ_CHECK((page.find(kPlainName) != std::string_view::npos) == !markupName);
    }

    const size_t fullSize = res.sharedBody ? res.sharedBody->size() : res.body.size();
    web::Outgoing out;
    web::Prepare(std::move(res), info, &out);
    FUZZ_CHECK(out.keepAlive == info.keepAlive);
    checkAnswer(out, info, fullSize);
    if (!out.keepAlive) return 0;
  }
  return 0;
}
