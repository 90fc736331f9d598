#include "home.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "handlers/auth.h"

namespace {

namespace fs = std::filesystem;

std::string page(const web::Handler& handler) {
  web::Response res;
  handler(res, web::Request{});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.contentType, web::kHtml);
  return res.sharedBody ? *res.sharedBody : res.body;
}

// The page is rendered once per thread and shared; a new site name must
// still give the new page at once, and a missing template an empty one.
TEST(HomePage, ShowsTheSiteNameOfTheMoment) {
  fs::path dir = fs::temp_directory_path() / ("wrenfold-home-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "home.html") << "{{Name}}|{{Description}}";
  auto [set, err] = web::LoadTemplates((dir / "*.html").string());
  fs::remove_all(dir);
  ASSERT_TRUE(err.ok()) << err.text();
  web::Handler home = home::Handler(web::Lookup(set, "home.html"));

  config::Config record;
  record.SiteName = "First <site>";
  handlers::Publish(record);
  const std::string first = "First &lt;site&gt;|This is where you&#39;ll own your files and share them freely.";
  EXPECT_EQ(page(home), first);
  EXPECT_EQ(page(home), first);
  record.SiteName = "Second";
  handlers::Publish(record);
  EXPECT_EQ(page(home).substr(0, 7), "Second|");

  EXPECT_EQ(page(home::Handler(nullptr)), "");
}

}  // namespace
