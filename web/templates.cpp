#include "web/templates.h"

#include <glob.h>

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include "base/file.h"

namespace web {
namespace {

constexpr std::string_view kAutoescape = "{{%AUTOESCAPE context=\"HTML\"}}";

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<TemplateSet> LoadTemplates(const std::string& pattern) {
  glob_t matches{};
  // Templates load once, at start-up, before any other thread exists.
  int rc = ::glob(pattern.c_str(), 0, nullptr, &matches);  // NOLINT(concurrency-mt-unsafe)
  // Copied out before globfree releases the strings.
  std::vector<std::string> paths(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  ::globfree(&matches);
  if (rc == GLOB_NOMATCH || paths.empty())
    return {{}, base::Error("template: pattern matches no files: " + pattern)};
  if (rc != 0) return {{}, base::Error("template: cannot list " + pattern)};

  auto cache = std::make_shared<ctemplate::TemplateCache>();
  TemplateSet loaded;
  for (const std::string& path : paths) {
    auto [content, err] = base::ReadFile(path);
    if (err) return {{}, base::Error("template: " + err.text())};
    // The owner may have written the pragma already; it must stand first.
    if (content.compare(0, kAutoescape.size(), kAutoescape) != 0)
      content.insert(0, kAutoescape);
    std::string name = baseName(path);
    // Glob sorts its paths, so for a/x.html and b/x.html the one under a/ stays.
    if (Lookup(loaded, name)) continue;  // one name, one template
    if (!cache->StringToTemplateCache(name, content, ctemplate::DO_NOT_STRIP))
      return {{}, base::Error("template: " + path + ": does not parse")};
    loaded.templates.push_back(Template{cache.get(), name});
  }
  // A frozen cache is read-only, which makes expanding safe from any thread.
  cache->Freeze();
  // Moving the shared_ptr leaves the cache at its address, so the raw pointers stored above stay
  // valid.
  loaded.cache = std::move(cache);
  return {std::move(loaded), {}};
}

const Template* Lookup(const TemplateSet& set, std::string_view name) {
  for (const Template& t : set.templates)
    if (t.name == name) return &t;
  return nullptr;
}

base::Error Render(const Template* tmpl, const PageData& data, std::string* out) {
  if (tmpl == nullptr || tmpl->cache == nullptr) return base::Error("template: none to render");
  ctemplate::TemplateDictionary dict("page");
  for (const auto& [key, value] : data) {
    dict.SetValue(key, value);
    // An empty value shows the section too; to hide it, the key must be absent.
    dict.ShowSection(key);
  }
  // The strip mode must match the one used at loading, as it is part of the cache key.
  if (!tmpl->cache->ExpandNoLoad(tmpl->name, ctemplate::DO_NOT_STRIP, &dict, nullptr, out))
    return base::Error("template: " + tmpl->name + ": expansion failed");
  return {};
}

}  // namespace web
