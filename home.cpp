#include "home.h"

#include <cstdint>
#include <memory>
#include <string>

#include "handlers/auth.h"

namespace home {

// The page depends on the site name alone, so each I/O thread renders it
// once per version of the settings and shares it after that, and the
// server sends that one copy to every client: expanding the template (and
// ctemplate's process-wide name registry, behind a lock) cost more than
// the rest of the request, and even copying the name allocated.
web::Handler Handler(const web::Template* tmpl) {
  return [tmpl](web::Response& res, const web::Request&) {
    struct Rendered {
      const web::Template* tmpl = nullptr;
      uint64_t version = 0;
      std::shared_ptr<const std::string> page;
    };
    thread_local Rendered cached;
    uint64_t version = handlers::SettingsVersion();
    if (!cached.page || cached.tmpl != tmpl || cached.version != version) {
      std::string page;
      // A failure leaves what was written, as the page.
      (void)web::Render(tmpl, {{"Name", handlers::SiteName()}, {"Description", kDescription}},
                        &page);
      cached.page = std::make_shared<const std::string>(std::move(page));
      cached.tmpl = tmpl;
      cached.version = version;
    }
    res.status = 200;
    res.contentType = web::kHtml;
    res.sharedBody = cached.page;
  };
}

}  // namespace home
