/*
 * Exercises template loading and rendering on real files. The fixture gives each test its own
 * temporary directory; a test writes templates there, loads the set through one *.html pattern and
 * compares the rendered output or the error text. Files have to be written before the load, which
 * works from what is on disk at that moment.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wrenfold-tmpl-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so a load that
    // follows reads the whole text.
    std::ofstream(dir_ / name) << text;
  }
  std::string pattern() const { return (dir_ / "*.html").string(); }
  // The loaded set; a failure fails the test.
  web::TemplateSet load() const {
    auto [set, err] = web::LoadTemplates(pattern());
    EXPECT_EQ(err.text(), "");
    // A structured binding isn't moved implicitly on return; without std::move this would need a
    // copy.
    return std::move(set);
  }
  fs::path dir_;
};

TEST_F(TemplatesTest, LoadsEveryMatchingFileByName) {
  write("home.html", "<h1>{{Name}}</h1>");
  write("login.html", "{{#Error}}<p role=\"alert\">{{Error}}</p>{{/Error}}<i>{{SiteName}}</i>");
  // Malformed, so that the load would fail if files outside the pattern were parsed too.
  write("notes.txt", "{{#broken");
  web::TemplateSet set = load();
  EXPECT_NE(web::Lookup(set, "home.html"), nullptr);
  EXPECT_NE(web::Lookup(set, "login.html"), nullptr);
  EXPECT_EQ(web::Lookup(set, "notes.txt"), nullptr);
  EXPECT_EQ(web::Lookup(set, "setup.html"), nullptr);

  std::string out;
  EXPECT_TRUE(web::Render(web::Lookup(set, "login.html"), {{"SiteName", "S"}}, &out).ok());
  EXPECT_EQ(out, "<i>S</i>");  // no Error: its block stays hidden
  out.clear();
  EXPECT_TRUE(web::Render(web::Lookup(set, "login.html"), {{"Error", "<bad>"}, {"SiteName", "S"}}, &out).ok());
  EXPECT_EQ(out, "<p role=\"alert\">&lt;bad&gt;</p><i>S</i>");
}

TEST_F(TemplatesTest, EscapesForEachContext) {
  write("home.html",
        "<p>{{Name}}</p><a title=\"{{Name}}\" href=\"/x?q={{Name}}\">a</a>"
        "<a href=\"{{Name}}\">b</a><script>var s = \"{{Name}}\";</script>");
  web::TemplateSet set = load();
  std::string out;
  ASSERT_TRUE(web::Render(web::Lookup(set, "home.html"), {{"Name", "\"><script>x</script>&'"}}, &out).ok());
  // The template's own script begins with "<script>var", so only an unescaped value could match
  // here.
  EXPECT_EQ(out.find("<script>x"), std::string::npos) << out;
  EXPECT_NE(out.find("<p>&quot;&gt;&lt;script&gt;x&lt;/script&gt;&amp;&#39;</p>"), std::string::npos) << out;
  EXPECT_NE(out.find("title=\"&quot;&gt;"), std::string::npos) << out;
  EXPECT_NE(out.find("href=\"/x?q=&quot;&gt;"), std::string::npos) << out;
  // A value that starts a URL is checked for a safe scheme first.
  EXPECT_NE(out.find("<a href=\"&quot;&gt;&lt;script"), std::string::npos) << out;
  EXPECT_NE(out.find("var s = \"\\x22\\x3e\\x3cscript\\x3ex\\x3c/script\\x3e\\x26\\x27\""),
            std::string::npos) << out;
}

TEST_F(TemplatesTest, OwnPragmaIsKept) {
  write("home.html", "{{%AUTOESCAPE context=\"HTML\"}}<b>{{Name}}</b>");
  web::TemplateSet set = load();
  std::string out;
  ASSERT_TRUE(web::Render(web::Lookup(set, "home.html"), {{"Name", "<"}}, &out).ok());
  EXPECT_EQ(out, "<b>&lt;</b>");
}

TEST_F(TemplatesTest, Failures) {
  // Loads afresh at each call, so a check sees the directory as the steps before it left it.
  auto error = [&] { return web::LoadTemplates(pattern()).error.text(); };
  EXPECT_NE(error().find("pattern matches no files"), std::string::npos);

  // This valid file stays to the end, so the later errors come from the file beside it and not
  // from an empty match.
  write("home.html", "fine");
  write("setup.html", "{{#Unclosed}}");
  EXPECT_NE(error().find("setup.html"), std::string::npos) << error();

  fs::remove(dir_ / "setup.html");
  write("bad.html", "<a href={{Name}}>");  // an unquoted URL can't be escaped safely
  EXPECT_NE(error(), "");

  // A directory named like a template opens but is no template.
  fs::remove(dir_ / "bad.html");
  fs::create_directory(dir_ / "x.html");
  EXPECT_EQ(error(), "template: " + (dir_ / "x.html").string() + ": not a regular file");

  // Lookup gives null for an unknown name; rendering that has to fail and leave the output as it
  // was.
  std::string out = "kept";
  EXPECT_FALSE(web::Render(nullptr, {}, &out).ok());
  EXPECT_EQ(out, "kept");
}

}  // namespace
