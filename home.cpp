#include "home.h"

#include <memory>
#include <string>

#include "handlers/auth.h"

namespace home {

// The page depends on the site name alone, so each I/O thread renders it
// once per name and shares it after that, and the server sends that one
// copy to every client: expanding the template (and ctemplate's
// process-wide name registry, behind a lock) cost more than the rest of
// the request.
web::Handler Handler(const web::Template* tmpl) {
  return [tmpl](web::Response& res, const web::Request&) {
    struct Rendered {
      const web::Template* tmpl = nullptr;
      std::string name;
      std::shared_ptr<const std::string> page;
    };
    thread_local Rendered cached;
    std::string name = handlers::SiteName();
    if (!cached.page || cached.tmpl != tmpl || cached.name != name) {
      std::string page;
      web::Render(tmpl, {{"Name", name}, {"Description", kDescription}}, &page);  // a failure leaves what was written
      cached.page = std::make_shared<const std::string>(std::move(page));
      cached.tmpl = tmpl;
      cached.name = std::move(name);
    }
    res.status = 200;
    res.contentType = web::kHtml;
    res.sharedBody = cached.page;
  };
}

}  // namespace home
