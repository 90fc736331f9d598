/*
 * Tests form parsing from the lowest layer up: percent escapes, URL-encoded pairs, multipart
 * bodies, media type headers, and ParseForm, which picks among them by method and content type.
 * Most tests are tables of input and expected result. Damaged input is expected to cost only the
 * damaged piece, while the pairs or parts around it survive. Requests are built in memory, so no
 * server is involved.
 */
#include "web/form.h"

#include <gtest/gtest.h>

#include "web/url.h"

namespace {

using web::Form;
using web::Request;

// The second argument of PercentDecode chooses whether "+" becomes a space. The table runs with it
// on; the last check turns it off and the plus stays.
TEST(PercentDecode, DecodesAndRejectsMalformedEscapes) {
  struct Case {
    std::string in;
    bool ok;
    // Compared only when ok is true, so nothing is promised about the output after a failure. A
    // decoded NUL is ordinary data, which is why that expected value is built with an explicit
    // length of 2.
    std::string out;
  } cases[] = {
      {"a+b%20c", true, "a b c"},  {"%41%62", true, "Ab"}, {"%e2%9c%93", true, "\xe2\x9c\x93"},
      {"%00x", true, std::string("\0x", 2)}, {"%", false, ""}, {"%4", false, ""},
      {"%zz", false, ""},          {"100%", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(web::PercentDecode(c.in, true, &out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  std::string out;
  ASSERT_TRUE(web::PercentDecode("a+b", false, &out));
  EXPECT_EQ(out, "a+b");
}

TEST(ParseUrlEncoded, SkipsOnlyMalformedPairs) {
  std::vector<std::pair<std::string, std::string>> out;
  // Piece by piece: the empty piece between "&&" gives nothing, "b" gets an empty value, and
  // "bad=%zz" and "%=k" are dropped for a bad escape in value and name. "c=x%3Dy=z" is split at
  // its first "=" before decoding, which gives "x=y=z".
  web::ParseUrlEncoded("a=1&&b&bad=%zz&c=x%3Dy=z&%=k&d=", &out);
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", ""}, {"c", "x=y=z"}, {"d", ""}};
  EXPECT_EQ(out, want);
}

Request formRequest(std::string method, std::string contentType, std::string body,
                    std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = "/setup";
  r.query = std::move(query);
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

const char* kUrlEncoded = "application/x-www-form-urlencoded";

// Only POST, PUT and PATCH, in exactly that case, have a URL-encoded body read; otherwise the
// query supplies the value. Multipart fields come last and are read whatever the method.
TEST(ParseForm, PrecedenceBodyThenQueryThenMultipart) {
  // The boundary is "B", so each delimiter line is "--B" and the closing one is "--B--".
  std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"u\"\r\n\r\nfrom-multipart\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"only\"\r\n\r\nmp\r\n--B--\r\n";
  struct Case {
    const char* what;
    Request req;
    const char* field;
    const char* want;
  } cases[] = {
      {"body beats query", formRequest("POST", kUrlEncoded, "u=body", "u=query"), "u", "body"},
      {"PUT body counts", formRequest("PUT", kUrlEncoded, "u=body", "u=query"), "u", "body"},
      {"PATCH body counts", formRequest("PATCH", kUrlEncoded, "u=body"), "u", "body"},
      {"DELETE body ignored", formRequest("DELETE", kUrlEncoded, "u=body", "u=query"), "u", "query"},
      {"lower-case post body ignored", formRequest("post", kUrlEncoded, "u=body"), "u", ""},
      {"content type with charset", formRequest("POST", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "u=b"), "u", "b"},
      {"other content type ignored", formRequest("POST", "text/plain", "u=body", "u=q"), "u", "q"},
      {"first repeated value", formRequest("POST", kUrlEncoded, "u=1&u=2"), "u", "1"},
      {"query beats multipart", formRequest("POST", "multipart/form-data; boundary=B", multipart, "u=q"), "u", "q"},
      {"multipart alone", formRequest("POST", "multipart/form-data; boundary=B", multipart), "only", "mp"},
      {"multipart with any method", formRequest("HEAD", "multipart/form-data; boundary=\"B\"", multipart), "u", "from-multipart"},
      {"absent", formRequest("POST", kUrlEncoded, "a=1"), "u", ""},
  };
  for (const Case& c : cases) {
    Form form = web::ParseForm(c.req, {"u", "only"});
    // A field that is absent reads as an empty string, so this comparison cannot tell it from one
    // sent empty.
    EXPECT_EQ(web::Value(form, c.field), c.want) << c.what;
  }
}

// Only the fields asked for are kept, each once, whatever the body holds.
TEST(ParseForm, KeepsOnlyTheFieldsAskedFor) {
  std::string body;
  // Ten thousand valueless pairs that nobody asked for; none of them may end up in the form.
  for (int i = 0; i < 10000; ++i) body += "a&";
  body += "u=1&x=2&u=3";
  Form form = web::ParseForm(formRequest("POST", kUrlEncoded, body, "u=q&p=4"), {"u", "p"});
  // The body's first u wins over its second and over the query's, while p, missing from the body,
  // is still taken from the query. The unrequested x is dropped.
  web::FormPairs want = {{"u", "1"}, {"p", "4"}};
  EXPECT_EQ(form.values, want);
}

// The line break before a delimiter belongs to the delimiter, so a value keeps its inner CRLF but
// loses the last one. A part counts only once the next delimiter has been seen, so text cut off at
// the end of the body is discarded.
TEST(ParseMultipart, FieldsFilesAndDamage) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"two fields, preamble, CRLF in value",
       "preamble\r\n--XyZ\r\ncontent-disposition: form-data; name=a\r\n\r\nline1\r\nline2\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\nContent-Type: text/plain\r\n\r\n2\r\n--XyZ--",
       {{"a", "line1\r\nline2"}, {"b", "2"}}},
      {"file part skipped, empty filename is a field",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\nDATA\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"g\"; filename=\"\"\r\n\r\nv\r\n--XyZ--\r\n",
       {{"g", "v"}}},
      {"missing final boundary keeps complete parts",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ncut off",
       {{"a", "1"}}},
      {"LF line endings", "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ--\n", {{"a", "v"}}},
      {"quoted name with escapes",
       "--XyZ\r\nContent-Disposition: form-data; name=\"q\\\"x\"\r\n\r\nv\r\n--XyZ--", {{"q\"x", "v"}}},
      {"no disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--", {}},
      {"only the delimiter", "--XyZ", {}},
      {"empty", "", {}},
      {"delimiter without line break", "--XyZ--XyZ", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> out;
    // The boundary is passed without the two leading dashes that it has in the body.
    web::ParseMultipart(c.body, "XyZ", &out);
    EXPECT_EQ(out, c.want) << c.what;
  }
}

TEST(ParseMultipart, LongBoundary) {
  // Far longer than the 70 characters MIME allows, yet it still has to be matched in full.
  std::string b(200, 'b');
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" + b + "--";
  std::vector<std::pair<std::string, std::string>> out;
  web::ParseMultipart(body, b, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second, "v");
}

// The media type is trimmed and lower-cased. Parameter names match in any case, a semicolon inside
// quotes does not end the value, and a parameter that is missing or has no "=" reads as empty.
TEST(MediaType, TypeAndParameters) {
  EXPECT_EQ(web::MediaType(" Multipart/Form-Data ; boundary=x"), "multipart/form-data");
  EXPECT_EQ(web::MediaParam("multipart/form-data; charset=utf-8; BOUNDARY=\"a;b\"", "boundary"), "a;b");
  EXPECT_EQ(web::MediaParam("multipart/form-data; boundary=abc ; x=y", "boundary"), "abc");
  EXPECT_EQ(web::MediaParam("multipart/form-data", "boundary"), "");
  EXPECT_EQ(web::MediaParam("multipart/form-data; boundary", "boundary"), "");
}

}  // namespace
