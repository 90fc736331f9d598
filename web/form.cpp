/*
 * Gathers the asked-for fields of a request into one list of name/value pairs. ParseForm builds a
 * filter that looks into the growing result and hands it to the parsers in turn, so the order of
 * those calls decides which source wins for a name. The multipart parser walks the body from
 * delimiter to delimiter, gets each part's name from its header block, and copies content only for
 * parts the filter takes. One quote-aware parameter search serves both the part headers and the
 * Content-Type boundary.
 */
#include "web/form.h"

#include <algorithm>

#include "base/text.h"
#include "web/url.h"

namespace web {
namespace {

// Finds parameter `name` in the "; a=b; c="d"" tail of a header value.
// Quoted values may hold backslash escapes.
std::string headerParam(std::string_view value, std::string_view name) {
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return "";
    std::string_view key = base::TrimSpaceAndTab(rest.substr(0, eq));
    rest = rest.substr(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string parsed;
    size_t end = 0;
    // A quoted value runs to its closing quote, so a semicolon inside does not end it:
    // `name="a;b"; x=1` gives `a;b`, and the search resumes behind the quote. With no closing
    // quote, the value is all the remaining text.
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        parsed.push_back(rest[i]);
      }
      end = i < rest.size() ? i + 1 : i;
    } else {
      // npos is the largest size_t, so the minimum is the whole rest when no semicolon follows.
      end = std::min(rest.find(';'), rest.size());
      parsed = std::string(base::TrimSpaceAndTab(rest.substr(0, end)));
    }
    if (base::EqualsIgnoringAsciiCase(key, name)) return parsed;
    size_t next = rest.find(';', end);
    if (next == std::string_view::npos) return "";
    // `next` is an index into `rest`, so `value` has to become `rest` before the index is used
    // again.
    value = rest;
    semi = next;
  }
  return "";
}

struct Part {
  std::string name;
  bool isFile = false;
  std::string_view content;
};

// Parses the header block of one part ("Name: value" lines).
Part parsePartHeaders(std::string_view headers) {
  Part part;
  while (!headers.empty()) {
    size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::EqualsIgnoringAsciiCase(base::TrimSpaceAndTab(line.substr(0, colon)), "content-disposition")) continue;
    std::string_view value = line.substr(colon + 1);
    if (!base::EqualsIgnoringAsciiCase(base::TrimSpaceAndTab(value.substr(0, value.find(';'))), "form-data")) continue;
    part.name = headerParam(value, "name");
    // An empty filename reads the same as an absent one, so such a part still counts as a plain
    // field.
    part.isFile = !headerParam(value, "filename").empty();
  }
  return part;
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  std::string type(base::TrimSpaceAndTab(contentType.substr(0, contentType.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(), base::AsciiLower);
  return type;
}

std::string MediaParam(std::string_view contentType, std::string_view name) {
  return headerParam(contentType, name);
}

void ParseMultipart(std::string_view body, std::string_view boundary, FormPairs* out,
                    const KeepField& keep) {
  // An empty boundary would make every line that starts with "--" a delimiter.
  if (boundary.empty()) return;
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = "\n" + dash;  // a preceding '\r' is trimmed off

  // The first delimiter may open the body; otherwise it follows a line break.
  size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    pos = body.find(delimiter);
    if (pos == std::string_view::npos) return;
    pos += delimiter.size();
  }
  while (true) {
    // After a delimiter: "--" closes the body, else padding and a line break.
    if (body.substr(pos, 2) == "--") return;
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) return;
    size_t start = eol + 1;
    size_t next = body.find(delimiter, start);
    if (next == std::string_view::npos) return;  // cut off: drop this part

    std::string_view whole = body.substr(start, next - start);
    if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
    // Headers end at the first empty line; a part may have no headers.
    size_t split;
    size_t skip;
    if (whole.substr(0, 2) == "\r\n") {
      split = 0, skip = 2;
    } else if (whole.substr(0, 1) == "\n") {
      split = 0, skip = 1;
    } else if ((split = whole.find("\r\n\r\n")) != std::string_view::npos) {
      skip = 4;
      // Whichever empty line comes first ends the headers. In "A: b\n\nx\r\n\r\ny" the CRLF pair
      // is at 7 but the bare one at 4, so the content is "x\r\n\r\ny".
      size_t lf = whole.find("\n\n");
      if (lf != std::string_view::npos && lf < split) split = lf, skip = 2;
    } else if ((split = whole.find("\n\n")) != std::string_view::npos) {
      skip = 2;
    } else {
      split = whole.size(), skip = 0;  // headers only, no content
    }
    Part part = parsePartHeaders(whole.substr(0, split));
    // A part without a form-data name is dropped here. An unset `keep` takes every field.
    if (!part.name.empty() && !part.isFile && (!keep || keep(part.name)))
      out->emplace_back(std::move(part.name), std::string(whole.substr(split + skip)));
    // The match lies inside the body, so `pos` is at most its size and the substr above cannot
    // throw.
    pos = next + delimiter.size();
  }
}

Form ParseForm(const Request& req, std::initializer_list<std::string_view> names) {
  Form form;
  // An asked-for field not taken yet: of a repeated field the first value counts.
  KeepField keep = [&names, &form](std::string_view name) {
    // Reads `form.values` anew on each call, so a name stored by an earlier source or part is
    // refused later.
    return std::find(names.begin(), names.end(), name) != names.end() &&
           std::none_of(form.values.begin(), form.values.end(),
                        [name](const auto& field) { return field.first == name; });
  };
  std::string type = MediaType(req.contentType);
  if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
      type == "application/x-www-form-urlencoded")
    ParseUrlEncoded(req.body, &form.values, keep);
  ParseUrlEncoded(req.query, &form.values, keep);
  // Unlike the URL-encoded body, this one is read whatever the method.
  if (type == "multipart/form-data")
    ParseMultipart(req.body, MediaParam(req.contentType, "boundary"), &form.values, keep);
  return form;
}

// The view points into `form`, so it must not outlive the form or a change to its values.
std::string_view Value(const Form& form, std::string_view name) {
  for (const auto& [key, value] : form.values)
    if (key == name) return value;
  return {};
}

}  // namespace web
