/*
 * Calls the setup and sign-in handlers directly with hand-built requests, with no socket or worker
 * pool, and checks the answer along with what was published, saved or hashed on the way. The
 * published settings belong to the whole process, not to a fixture: tests publish an administrator
 * when they need one, and teardown publishes an empty record so the next test starts without an
 * account. Separate predicates, which say whether a request will hash a password, are checked
 * against the same kinds of request, so that they agree with what the handlers do.
 */
#include "handlers/auth.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "tests/log_capture.h"

namespace {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared as a whole vector, so an extra header, a missing one or a different order fails too.
const Headers kAccountHeaders = {
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
};

// Compared whole with the rendered page. It holds no character that HTML escaping would change, so
// it comes through the template as written.
constexpr char kWentWrong[] =
    "Something went wrong. Refresh the page and try again. If the issue persists, contact the "
    "developer of this application and tell them what happened.";

// Runs in a scratch working directory, where a setup saves config.toml,
// with page templates that show just the page data.
class HandlersTest : public ::testing::Test {
 protected:
  // The order matters: mkdtemp writes the real name into tmpl, the old directory is noted before
  // it is left, and the relative paths after that resolve inside the scratch directory.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wrenfold-handlers-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    previous_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory("templates");
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before LoadTemplates reads them.
    std::ofstream("templates/setup.html") << "setup:{{Error}}";
    std::ofstream("templates/login.html") << "login:{{Error}}:{{SiteName}}";
    auto [set, err] = web::LoadTemplates("templates/*.html");
    ASSERT_EQ(err.text(), "");
    templates_ = std::move(set);
    setup_ = handlers::Setup(web::Lookup(templates_, "setup.html"));
    login_ = handlers::Login(web::Lookup(templates_, "login.html"));
  }
  // Goes back before deleting, so the process is not left standing in a removed directory. The
  // empty record drops whatever account the test published or set up.
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
    handlers::Publish(config::Config{});
  }

  // A site with the administrator "admin", password "pw" (cost 04).
  static void PublishAdmin() {
    config::Config record;
    record.SiteName = "Site";
    record.AdminUser = "admin";
    // The fixed setting gives the same hash on every run, and 04 is the lowest cost bcrypt
    // accepts, which keeps the many sign-ins here quick.
    auto [hash, err] = auth::HashWithSetting("pw", "$2a$04$abcdefghijklmnopqrstuu");
    ASSERT_EQ(err.text(), "");
    record.AdminPasswordHash = hash;
    handlers::Publish(record);
  }

  // Leaves origin and secFetchSite empty, so the request passes as one from a script until a test
  // fills them in. The host is what a test's Origin is matched against.
  static web::Request Post(std::string body) {
    web::Request req;
    req.method = "POST";
    req.contentType = "application/x-www-form-urlencoded";
    req.host = "site.example:8080";
    req.body = std::move(body);
    return req;
  }

  static web::Response Run(const web::Handler& handler, const web::Request& req) {
    web::Response res;
    handler(res, req);
    return res;
  }

  // The templates are declared ahead of the handlers made from them, so they are destroyed after
  // them.
  fs::path dir_, previous_;
  web::TemplateSet templates_;
  web::Handler setup_, login_;
};

TEST_F(HandlersTest, SubmissionsFromOtherSitesAreRefused) {
  PublishAdmin();
  struct Case {
    const char* secFetchSite;
    const char* origin;
    const char* host;
    bool passes;
  };
  const Case cases[] = {
      // Sec-Fetch-Site decides when present, whatever Origin says.
      {"same-origin", "", "site.example:8080", true},
      {"none", "", "site.example:8080", true},
      {"same-origin", "http://evil.example", "site.example:8080", true},
      {"same-site", "http://site.example:8080", "site.example:8080", false},
      {"cross-site", "http://site.example:8080", "site.example:8080", false},
      {"Same-Origin", "", "site.example:8080", false},
      // Otherwise Origin must name the Host header's host and port.
      {"", "http://site.example:8080", "site.example:8080", true},
      {"", "http://SITE.example:8080", "site.example:8080", true},
      {"", "http://site.example", "site.example", true},
      {"", "https://site.example", "site.example", true},  // behind a TLS proxy
      {"", "http://site.example", "site.example:80", true},
      {"", "https://site.example", "site.example:443", true},
      {"", "http://[::1]:8080", "[::1]:8080", true},
      {"", "http://evil.example:8080", "site.example:8080", false},
      {"", "http://site.example:8081", "site.example:8080", false},
      {"", "http://site.example", "site.example:8080", false},
      {"", "https://site.example", "site.example:80", false},
      {"", "http://site.example.evil:8080", "site.example:8080", false},
      {"", "http://site.example:8080/", "site.example:8080", false},
      {"", "http://user@site.example:8080", "site.example:8080", false},
      {"", "null", "site.example:8080", false},
      {"", "file://", "", false},
      {"", "http://site.example:8080", "", false},
      {"", "ftp://site.example:8080", "site.example:8080", false},
      {"", "http://[::1]:8080", "[::2]:8080", false},
      // Neither: a script or curl.
      {"", "", "site.example:8080", true},
      {"", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secFetchSite) + " | " + c.origin + " | " + c.host);
    // The credentials are right in every case, so a failed sign-in can only come from the origin
    // check. It gets the same page as a wrong password.
    web::Request req = Post("username=admin&password=pw");
    req.secFetchSite = c.secFetchSite;
    req.origin = c.origin;
    req.host = c.host;
    web::Response res = Run(login_, req);
    if (c.passes) {
      EXPECT_EQ(res.status, 303);
      EXPECT_EQ(res.location, "/admin");
    } else {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "login:Invalid credentials.:Site");
    }
  }
}

// The hashes a counting check was asked to match, in order.
std::vector<std::string> checkedHashes;
// Notes the hash before doing the real check, so failed checks are counted and sign-in still
// answers as usual. The list is shared by all calls and has to be cleared before each request.
bool countingCheck(std::string_view hash, std::string_view password) {
  checkedHashes.emplace_back(hash);
  return auth::CheckPassword(hash, password);
}

// A wrong user name costs one check of a password, as a wrong password
// does, against a decoy of the owner's hash's cost that nothing matches;
// the answers are the same. Fields left empty and other sites' forms are
// checked against nothing, whichever name they give.
TEST_F(HandlersTest, EverySignInNamingAUserCostsOneCheck) {
  PublishAdmin();
  std::string hash = handlers::Snapshot().AdminPasswordHash;
  // The fixture's login_ was built without the counting check, so this test needs its own handler.
  web::Handler login = handlers::Login(web::Lookup(templates_, "login.html"), countingCheck);
  struct Case {
    const char* body;
    const char* secFetchSite;
    bool checksOwnersHash;
    bool checksDecoy;
    int status;
  } cases[] = {
      {"username=admin&password=pw", "", true, false, 303},
      {"username=admin&password=wrong", "", true, false, 200},
      {"username=nobody&password=wrong", "", false, true, 200},
      {"username=nobody&password=pw", "", false, true, 200},
      {"username=admin&password=", "", false, false, 200},
      {"username=&password=pw", "", false, false, 200},
      {"username=admin&password=pw", "cross-site", false, false, 200},
      {"username=nobody&password=pw", "cross-site", false, false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + c.secFetchSite);
    checkedHashes.clear();
    web::Request req = Post(c.body);
    req.secFetchSite = c.secFetchSite;
    web::Response res = Run(login, req);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, "login:Invalid credentials.:Site");
    }
    EXPECT_EQ(res.provesOwner, c.status == 303);
    // The exact list expected: nobody with "wrong" gives just the decoy, admin with an empty
    // password gives nothing. DecoyHash must return the same string for the same hash, or this
    // comparison would fail.
    std::vector<std::string> want;
    if (c.checksOwnersHash) want.push_back(hash);
    if (c.checksDecoy) want.push_back(auth::DecoyHash(hash));
    EXPECT_EQ(checkedHashes, want);
    // What hashes goes on the worker pool; the rest is answered at once.
    EXPECT_EQ(handlers::LoginHashes(req), c.checksOwnersHash || c.checksDecoy);
  }
  // A HEAD request has its fields read from the query and hashes once both are there. The same
  // query on a GET does not count as a sign-in.
  web::Request head = Post("");
  head.method = "HEAD";
  head.query = "username=nobody&password=pw";
  EXPECT_TRUE(handlers::LoginHashes(head));
  head.query = "username=nobody";
  EXPECT_FALSE(handlers::LoginHashes(head));
  head.method = "GET";
  head.query = "username=nobody&password=pw";
  EXPECT_FALSE(handlers::LoginHashes(head));
}

// A setup goes to the worker pool once it passes the form's checks, and
// only while no account exists; a sign-in before setup never does.
TEST_F(HandlersTest, OnlySetupsThatHashGoToThePool) {
  struct Case {
    const char* body;
    bool hashes;
  } cases[] = {
      {"username=owner&password=pw&confirm=pw", true},
      {"username=owner&password=pw&confirm=px", false},
      {"username=&password=pw&confirm=pw", false},
      {"username=owner&password=&confirm=", false},
      {"username=%FF&password=pw&confirm=pw", false},  // not storable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(handlers::SetupHashes(Post(c.body)), c.hashes);
  }
  // The same fields passed as the first case above, so only Sec-Fetch-Site can turn the answer to
  // false.
  web::Request crossSite = Post("username=owner&password=pw&confirm=pw");
  crossSite.secFetchSite = "cross-site";
  EXPECT_FALSE(handlers::SetupHashes(crossSite));
  EXPECT_FALSE(handlers::LoginHashes(Post("username=owner&password=pw")));
  // Has to come after the checks above, which need a site without an account.
  PublishAdmin();
  EXPECT_FALSE(handlers::SetupHashes(Post("username=owner&password=pw&confirm=pw")));
}

TEST_F(HandlersTest, CrossSiteSetupChangesNothing) {
  // A form that would otherwise succeed. Sec-Fetch-Site stays empty, so the foreign Origin
  // decides.
  web::Request req = Post("username=stranger&password=pw&confirm=pw");
  req.origin = "http://evil.example";
  const uint64_t version = handlers::SettingsVersion();
  web::Response res = Run(setup_, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string("setup:") + kWentWrong);
  EXPECT_EQ(handlers::Snapshot(), config::Config{});
  EXPECT_EQ(handlers::SettingsVersion(), version);
  EXPECT_FALSE(fs::exists("config.toml"));

  // The same submission from the site's own page creates the account.
  req.origin = "http://site.example:8080";
  // The capture covers just this request; the empty list shows that a successful setup logs
  // nothing.
  auto logged = testing_support::LoggedBy([&] { res = Run(setup_, req); });
  EXPECT_EQ(logged, std::vector<std::string>{});
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.location, "/admin");
  EXPECT_EQ(handlers::Snapshot().AdminUser, "stranger");
  EXPECT_NE(handlers::SettingsVersion(), version);
  // What was saved must read back equal to what is in force. The relative path works because setup
  // ran in the scratch directory.
  EXPECT_EQ(config::Load("config.toml"), handlers::Snapshot());
}

TEST_F(HandlersTest, EveryAccountAnswerForbidsCachingAndFraming) {
  web::Request get;
  get.method = "GET";
  // Carries the fields of both forms, so one request serves setup and sign-in.
  web::Request cross = Post("username=a&password=b&confirm=b");
  cross.secFetchSite = "cross-site";

  // No administrator: the setup page, its refusals, and sign-in's redirect.
  for (const web::Request& req : {get, Post(""), cross}) {
    EXPECT_EQ(Run(setup_, req).headers, kAccountHeaders);
    web::Response res = Run(login_, req);
    EXPECT_EQ(res.location, "/setup");
    EXPECT_EQ(res.headers, kAccountHeaders);
  }
  // With one: setup's redirect, the sign-in page, a failed and a good sign-in.
  PublishAdmin();
  for (const web::Request& req : {get, cross, Post("username=admin&password=pw")}) {
    web::Response res = Run(setup_, req);
    EXPECT_EQ(res.location, "/");
    EXPECT_EQ(res.headers, kAccountHeaders);
    EXPECT_EQ(Run(login_, req).headers, kAccountHeaders);
  }
  // The loop compares only headers for sign-in, so this confirms that its last request really was
  // a successful one.
  EXPECT_EQ(Run(login_, Post("username=admin&password=pw")).location, "/admin");
}

TEST_F(HandlersTest, SettingsVersionChangesWithEachPublish) {
  const uint64_t before = handlers::SettingsVersion();
  config::Config record;
  record.SiteName = "Renamed";
  handlers::Publish(record);
  const uint64_t after = handlers::SettingsVersion();
  EXPECT_NE(after, before);
  EXPECT_EQ(handlers::SiteName(), "Renamed");
  // Publishing an identical record still changes the version: it marks each publish, not a
  // difference in content. Only inequality is checked, so no direction of counting is assumed.
  handlers::Publish(record);
  EXPECT_NE(handlers::SettingsVersion(), after);
}

}  // namespace
