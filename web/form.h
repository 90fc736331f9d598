// Form values of a request, gathered from three sources in this order of
// precedence:
//   1. a URL-encoded body (only for POST, PUT and PATCH),
//   2. the query string,
//   3. the non-file fields of a multipart/form-data body.
// Of a repeated field the first value counts; an absent field reads as
// empty. Malformed input never fails: what can't be decoded is left out.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/request.h"
#include "web/url.h"

namespace web {

struct Form {
  // The first value of each field asked for and present, in precedence order.
  FormPairs values;
};

// The fields `names` of `req`'s form; other fields are passed over without
// being kept, so a body of many fields costs no more memory than its own.
Form ParseForm(const Request& req, std::initializer_list<std::string_view> names);

// The first value of `name`, or "" when the form has none.
std::string_view Value(const Form& form, std::string_view name);

// The lower-cased media type of a Content-Type value ("text/html" for
// "Text/HTML; charset=utf-8"), and a parameter of it ("" when absent).
std::string MediaType(std::string_view contentType);
std::string MediaParam(std::string_view contentType, std::string_view name);

// Appends the non-file fields of a multipart body with `boundary` that
// `keep` takes to `*out`. A part cut off before its closing delimiter is
// left out.
void ParseMultipart(std::string_view body, std::string_view boundary, FormPairs* out,
                    const KeepField& keep = {});

}  // namespace web
