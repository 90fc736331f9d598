// Form decoding: URL-encoded text, multipart bodies with arbitrary
// boundaries, and Content-Type parameters.
//
// Input layout: a Content-Type line, then the body (the line doubles as
// the query string). Besides "never crashes", filtering must only drop
// fields: ParseForm keeps the fields asked for, each with the first value
// an unfiltered parse finds, and a KeepField filter keeps the fields it
// takes, in order. Two round trips must hold: pairs percent-encoded and
// joined decode to themselves, and fields written as a multipart body
// with a boundary that occurs in none of them parse back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "web/form.h"
#include "web/url.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Cuts the body into (name, value) pairs at NUL bytes.
Pairs splitFields(std::string_view body) {
  Pairs pairs;
  std::vector<std::string_view> pieces;
  while (!body.empty() && pieces.size() < 16) {
    size_t nul = body.find('\0');
    pieces.push_back(body.substr(0, nul));
    body = nul == std::string_view::npos ? std::string_view() : body.substr(nul + 1);
  }
  for (size_t i = 0; i + 1 < pieces.size(); i += 2)
    pairs.emplace_back(std::string(pieces[i]), std::string(pieces[i + 1]));
  return pairs;
}

bool safeName(std::string_view name) {
  // A quoted name may hold neither its closing quote nor a line break nor
  // a backslash (which the reader takes as an escape).
  return !name.empty() && name.find_first_of("\"\\\r\n") == std::string_view::npos;
}

// Every field of `req`'s form sources, unfiltered, in precedence order.
Pairs allFields(const web::Request& req) {
  Pairs all;
  std::string type = web::MediaType(req.contentType);
  bool sendsBody = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (sendsBody && type == "application/x-www-form-urlencoded")
    web::ParseUrlEncoded(req.body, &all);
  web::ParseUrlEncoded(req.query, &all);
  if (type == "multipart/form-data")
    web::ParseMultipart(req.body, web::MediaParam(req.contentType, "boundary"), &all);
  return all;
}

// ParseForm keeps only the names asked for, each once, with the first
// value an unfiltered parse of the same sources gives it.
void checkFilter(const web::Request& req) {
  Pairs all = allFields(req);
  // One name from the input itself, so that odd names (empty, escaped,
  // with NULs) are asked for too.
  std::string picked = all.empty() ? "" : all[all.size() / 2].first;
  const std::initializer_list<std::string_view> names = {"username", "password", "confirm",
                                                          "a", picked};
  web::Form form = web::ParseForm(req, names);
  auto asked = [&names](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  for (const auto& field : form.values) {
    FUZZ_CHECK(asked(field.first));
    FUZZ_CHECK(std::count_if(form.values.begin(), form.values.end(),
                             [&](const auto& f) { return f.first == field.first; }) == 1);
  }
  for (std::string_view name : names) {
    auto first = std::find_if(all.begin(), all.end(), [&](const auto& f) { return f.first == name; });
    auto kept = std::find_if(form.values.begin(), form.values.end(),
                             [&](const auto& f) { return f.first == name; });
    FUZZ_CHECK((first == all.end()) == (kept == form.values.end()));
    if (kept != form.values.end()) {
      FUZZ_CHECK(kept->second == first->second);
      FUZZ_CHECK(web::Value(form, name) == first->second);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view contentType = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  // Straight decoding of whatever came in, every way the server does it.
  for (const char* method : {"POST", "GET"}) {
    web::Request req;
    req.method = method;
    req.contentType = std::string(contentType);
    req.body = std::string(body);
    req.query = std::string(contentType);
    checkFilter(req);
  }
  // A KeepField filter drops exactly the fields it refuses, in order.
  std::string boundary = web::MediaParam(contentType, "boundary");
  Pairs raw, kept;
  web::ParseMultipart(body, boundary, &raw);
  web::ParseMultipart(body, contentType, &raw);
  web::ParseUrlEncoded(input, &raw);
  const web::KeepField keepEven = [](std::string_view name) { return name.size() % 2 == 0; };
  web::ParseMultipart(body, boundary, &kept, keepEven);
  web::ParseMultipart(body, contentType, &kept, keepEven);
  web::ParseUrlEncoded(input, &kept, keepEven);
  raw.erase(std::remove_if(raw.begin(), raw.end(), [&](const auto& f) { return !keepEven(f.first); }),
            raw.end());
  FUZZ_CHECK(kept == raw);
  std::string type = web::MediaType(contentType);
  FUZZ_CHECK(type.find(';') == std::string::npos);

  Pairs fields = splitFields(body);

  // URL-encoded round trip: every byte escaped.
  std::string encoded;
  for (const auto& [name, value] : fields) {
    if (name.empty()) continue;
    if (!encoded.empty()) encoded.push_back('&');
    encoded += percentEncode(name) + "=" + percentEncode(value);
  }
  Pairs decoded;
  web::ParseUrlEncoded(encoded, &decoded);
  Pairs expected;
  for (const auto& f : fields)
    if (!f.first.empty()) expected.push_back(f);
  FUZZ_CHECK(decoded == expected);

  // Multipart round trip, with the Content-Type line as the boundary.
  std::string_view b = contentType;
  if (b.empty() || b.size() > 200 || b.find_first_of("\r\n") != std::string_view::npos) return 0;
  std::string delimiter = "--" + std::string(b);
  std::string multipart;
  Pairs want;
  for (const auto& [name, value] : fields) {
    if (!safeName(name)) continue;
    if (name.find(delimiter) != std::string::npos || value.find(delimiter) != std::string::npos)
      return 0;
    multipart += delimiter + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                 value + "\r\n";
    want.emplace_back(name, value);
  }
  if (want.empty()) return 0;
  multipart += delimiter + "--\r\n";
  Pairs got;
  web::ParseMultipart(multipart, b, &got);
  FUZZ_CHECK(got == want);
  return 0;
}
