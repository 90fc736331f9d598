// Form values of a request, gathered from three sources in this order of
// precedence:
//   1. a URL-encoded body (only for POST, PUT and PATCH),
//   2. the query string,
//   3. the non-file fields of a multipart/form-data body.
// Of a repeated field the first value counts; an absent field reads as
// empty. Malformed input never fails: what can't be decoded is left out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/request.h"

namespace web {

struct Form {
  // Every decoded (name, value) pair, highest precedence first.
  std::vector<std::pair<std::string, std::string>> values;
};

Form ParseForm(const Request& req);

// The first value of `name`, or "" when the form has none.
std::string_view Value(const Form& form, std::string_view name);

// The lower-cased media type of a Content-Type value ("text/html" for
// "Text/HTML; charset=utf-8"), and a parameter of it ("" when absent).
std::string MediaType(std::string_view contentType);
std::string MediaParam(std::string_view contentType, std::string_view name);

// Appends the non-file fields of a multipart body with `boundary` to
// `*out`. A part cut off before its closing delimiter is left out.
void ParseMultipart(std::string_view body, std::string_view boundary,
                    std::vector<std::pair<std::string, std::string>>* out);

}  // namespace web
