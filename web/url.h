// Percent-decoding of query strings and URL-encoded form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Decodes percent escapes in `in` (and '+' as a space when `plusAsSpace`)
// into `*out`. Returns false, leaving `*out` unspecified, when an escape
// is malformed ("%", "%4", "%zz").
bool PercentDecode(std::string_view in, bool plusAsSpace, std::string* out);

// Splits "a=1&b=2" into decoded (name, value) pairs in order. A pair whose
// name or value holds a malformed escape is skipped; the others stand.
void ParseUrlEncoded(std::string_view text,
                     std::vector<std::pair<std::string, std::string>>* out);

}  // namespace web
