#include "web/url.h"

#include <boost/version.hpp>

// Before Boost 1.83, Boost.URL is used header-only: its sources are
// compiled here, once. From 1.83 on it is a library of its own (linked by
// CMake), and src.hpp refuses to be included.
#if BOOST_VERSION < 108300
#include <boost/url/src.hpp>
#endif

#include <boost/url/pct_string_view.hpp>

namespace web {

bool PercentDecode(std::string_view in, bool plusAsSpace, std::string* out) {
  auto checked = boost::urls::make_pct_string_view(in);
  if (!checked) return false;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plusAsSpace;
  out->clear();
  out->reserve(checked->decoded_size());
  checked->decode(opts, boost::urls::string_token::assign_to(*out));
  return true;
}

void ParseUrlEncoded(std::string_view text, FormPairs* out, const KeepField& keep) {
  std::string name, value;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!PercentDecode(rawName, true, &name)) continue;
    if (keep && !keep(name)) continue;  // the value isn't even decoded
    if (!PercentDecode(rawValue, true, &value)) continue;
    out->emplace_back(name, value);
  }
}

}  // namespace web
