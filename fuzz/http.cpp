// Raw HTTP bytes through the same steps a connection takes, without a
// socket: parse (with the server's limits, several pipelined requests per
// input), route, handle, convert and serialize the answer.
//
// The first byte picks the account state: '!' leaves setup open (so a
// valid submission runs bcrypt at the real cost, which is slow; only
// inputs that ask for it pay), anything else has an administrator whose
// hash is cost 04, so sign-in checks stay cheap.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/error.hpp>

#include "auth/auth.h"
#include "config/config.h"
#include "fuzz/fuzz_util.h"
#include "handlers/auth.h"
#include "web/message.h"
#include "web/router.h"
#include "web/server.h"
#include "web/templates.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kPassword = "fuzz pw";
constexpr size_t kMaxRequests = 16;

web::TemplateSet templates;
web::Router router;
config::Config withAdmin;

// Mirrors main.cpp's home page handler.
web::Handler homePage() {
  return [](web::Response& res, const web::Request&) {
    res.status = 200;
    res.contentType = web::kHtml;
    web::Render(web::Lookup(templates, "home.html"),
                {{"Name", handlers::SiteName()}, {"Description", "fuzz"}}, &res.body);
  };
}

std::string serialize(web::WireResponse& msg) {
  std::string out;
  http::response_serializer<http::string_body> sr(msg);
  beast::error_code ec;
  do {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::string chunk = beast::buffers_to_string(buffers);
      out += chunk;
      sr.consume(chunk.size());
    });
    FUZZ_CHECK(!ec);
  } while (!sr.is_done());
  return out;
}

// What Session::fail answers for a parse error: nothing for a cut-off
// request, else one of the server's own error pages.
void refuse(const beast::error_code& ec) {
  unsigned status = 400;
  if (ec == http::error::header_limit) status = 431;
  else if (ec == http::error::body_limit) status = 413;
  else if (ec == http::error::partial_message || ec == http::error::end_of_stream) return;
  web::WireResponse msg = web::ErrorResponse(status, 11);
  std::string wire = serialize(msg);
  FUZZ_CHECK(wire.rfind("HTTP/1.1 4", 0) == 0);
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
  withAdmin.AdminPasswordHash =
      auth::HashWithSetting(kPassword, "$2a$04$abcdefghijklmnopqrstuu").value;
  FUZZ_CHECK(auth::CheckPassword(withAdmin.AdminPasswordHash, kPassword));

  web::AddRoute(&router, "/", homePage());
  web::AddRoute(&router, "/setup", handlers::Setup(web::Lookup(templates, "setup.html")),
                handlers::IsSubmission);
  web::AddRoute(&router, "/login", handlers::Login(web::Lookup(templates, "login.html")),
                handlers::IsSubmission);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  config::Config record = withAdmin;
  if (!input.empty() && input.front() == '!') {
    input.remove_prefix(1);
    record = config::Config{};
  }
  handlers::Publish(record);
  const web::ServerLimits limits;

  for (size_t n = 0; n < kMaxRequests && !input.empty(); ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    parser.body_limit(limits.bodyLimit);
    parser.eager(true);
    beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    input.remove_prefix(used);
    if (ec == http::error::need_more) {
      // The connection ends here: a cut-off request gets no answer.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) input = {};
    }
    if (ec) return refuse(ec), 0;
    if (!parser.is_done()) return 0;

    web::WireRequest msg = parser.release();
    web::Exchange exchange = web::Describe(msg);
    web::Request req = web::ToRequest(std::move(msg));
    const web::Route* route = web::Match(router, req.path);
    FUZZ_CHECK(route != nullptr);
    web::Response res = web::Handle(route, req);
    FUZZ_CHECK(res.status == 200 || res.status == 303);
    FUZZ_CHECK((res.status == 303) == !res.location.empty());
    size_t bodySize = res.body.size();

    web::WireResponse wire = web::ToWire(std::move(res), exchange);
    std::string out = serialize(wire);
    FUZZ_CHECK(out.rfind(exchange.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ", 0) == 0);
    size_t headEnd = out.find("\r\n\r\n");
    FUZZ_CHECK(headEnd != std::string::npos);
    FUZZ_CHECK(out.size() - headEnd - 4 == (exchange.head ? 0 : bodySize));
    if (!wire.keep_alive()) return 0;
  }
  return 0;
}
