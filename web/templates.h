// The template set: every page template, loaded once at start-up and known
// by its file name. Templates are ctemplate templates with contextual
// auto-escaping switched on for all of them, so every inserted value is
// escaped for its place in the page (text, attribute, URL, script) without
// the site owner having to ask for it.
//
// Page data is a set of text keys and values. Each key is set as a
// variable ({{Error}}) and also shown as a section ({{#Error}}...{{/Error}}),
// so a page can show a block only when a value is present.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ctemplate {
class TemplateCache;
}

namespace web {

struct Template {
  const ctemplate::TemplateCache* cache = nullptr;
  std::string name;  // file name, e.g. "home.html"
};

struct TemplateSet {
  std::shared_ptr<ctemplate::TemplateCache> cache;
  std::vector<Template> templates;
};

using PageData = std::vector<std::pair<std::string, std::string>>;

// Loads every file matching `pattern` (a glob such as "templates/*.html").
// Fails, saying why, when no file matched, a file couldn't be read, or
// one doesn't parse.
base::Result<TemplateSet> LoadTemplates(const std::string& pattern);

// The template called `name`, or null when the set has none by that name.
const Template* Lookup(const TemplateSet& set, std::string_view name);

// Executes `tmpl` with `data`, appending the page to `*out`. Fails when
// `tmpl` is null or expansion failed; `*out` then holds whatever was
// written (the pages ignore that failure and send it as it is).
base::Error Render(const Template* tmpl, const PageData& data, std::string* out);

}  // namespace web
