// Percent-decoding of query strings and URL-encoded form bodies.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Decodes percent escapes in `in` (and '+' as a space when `plusAsSpace`)
// into `*out`. Returns false, leaving `*out` unspecified, when an escape
// is malformed ("%", "%4", "%zz").
bool PercentDecode(std::string_view in, bool plusAsSpace, std::string* out);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Says which decoded field names to keep; empty keeps every field. A
// form holds as many fields as its body has room for, so keeping only the
// few a handler reads is what bounds its memory.
using KeepField = std::function<bool(std::string_view name)>;

// Splits "a=1&b=2" into decoded (name, value) pairs in order, appending
// those `keep` takes to `*out`. A pair whose name or value holds a
// malformed escape is skipped; the others stand.
void ParseUrlEncoded(std::string_view text, FormPairs* out, const KeepField& keep = {});

}  // namespace web
