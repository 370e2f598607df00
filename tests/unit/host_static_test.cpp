// The page's static files as serve finds them: the types by extension, "/" as the index,
// and every path that could lead out of the web folder or list a folder refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../../host/static_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using varo::host::FindStaticFile;

class HostStaticTest : public ::testing::Test {
protected:
    void SetUp() override {
        web = tmp.dir() + "/web";
        Write("index.html", "<!doctype html>");
        Write("app.js", "export {}");
        Write("css/page.css", "body{}");
        Write("icon.svg", "<svg/>");
        Write("logo.png", std::string("\x89PNG\0\x01", 6));
        Write("data.json", "{}");
        Write("favicon.ico", "ico");
        Write("notes.txt", "no type");
        Write("a%41.js", "literal percent");
        std::ofstream(tmp.dir() + "/secret.js") << "outside";
    }
    void Write(const std::string& name, const std::string& body) {
        const fs::path path = fs::path(web) / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << body;
    }

    varo::test::TempRoot tmp;
    std::string web;
};

TEST_F(HostStaticTest, TypesByExtensionAndIndex) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8"},
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/css/page.css", "text/css; charset=utf-8"},
        {"/icon.svg", "image/svg+xml"},
        {"/logo.png", "image/png"},
        {"/data.json", "application/json"},
        {"/favicon.ico", "image/x-icon"},
        {"/a%41.js", "text/javascript; charset=utf-8"},
    };
    for (const Case& c : cases) {
        const auto found = FindStaticFile(web, c.path);
        ASSERT_TRUE(found) << c.path;
        EXPECT_EQ(found->contentType, c.type) << c.path;
    }
    EXPECT_EQ(FindStaticFile(web, "/")->body, "<!doctype html>");
    // Binary content comes back whole, NUL bytes included.
    EXPECT_EQ(FindStaticFile(web, "/logo.png")->body, std::string("\x89PNG\0\x01", 6));
}

TEST_F(HostStaticTest, RefusesWhatCouldLeaveTheFolderOrListIt) {
    fs::create_symlink(tmp.dir() + "/secret.js", web + "/link-out.js");
    fs::create_symlink(tmp.dir(), web + "/up");
    fs::create_symlink(web + "/app.js", web + "/link-in.js");
    const std::string refused[] = {
        "",                                // not absolute
        "app.js",                          // not absolute
        "/missing.js",                     // no such file
        "/notes.txt",                      // no known type
        "/css",                            // a folder
        "/css/",                           // a folder listing
        "/../secret.js",                   // parent step
        "/css/../app.js",                  // parent step, even when it stays inside
        "/..",                             // parent step
        "/%2e%2e/secret.js",               // encoded dots
        "/%2E%2E/secret.js",               // encoded dots, upper case
        "/css%2fpage.css",                 // encoded slash
        "/css%2Fpage.css",                 // encoded slash, upper case
        "/%5csecret.js",                   // encoded backslash
        "/app.js%00.png",                  // encoded NUL
        "/css\\page.css",                  // backslash
        std::string("/app.js\0.png", 12),  // NUL
        "/link-out.js",                    // symlink to a file outside
        "/up/secret.js",                   // symlinked folder outside
    };
    for (const std::string& path : refused) {
        EXPECT_FALSE(FindStaticFile(web, path)) << path;
    }
    // A symlink that stays inside the folder is served like its target.
    ASSERT_TRUE(FindStaticFile(web, "/link-in.js"));
    EXPECT_EQ(FindStaticFile(web, "/link-in.js")->body, "export {}");
}

TEST_F(HostStaticTest, MissingOrEmptyRootServesNothing) {
    EXPECT_FALSE(FindStaticFile("", "/"));
    EXPECT_FALSE(FindStaticFile(tmp.dir() + "/nowhere", "/"));
    // A web root that is itself a symlink is followed once, then checked as usual.
    fs::create_symlink(web, tmp.dir() + "/web-link");
    EXPECT_TRUE(FindStaticFile(tmp.dir() + "/web-link", "/app.js"));
    EXPECT_FALSE(FindStaticFile(tmp.dir() + "/web-link", "/../secret.js"));
}

TEST(HostStaticDefaultRoot, FallsBackToTheSourceTreesPage) {
    // The test binary has no installed copy beside it, so the source tree's folder is used.
    const std::string root = varo::host::DefaultWebRoot();
    EXPECT_EQ(root, VARO_WEB_SOURCE_DIR);
    EXPECT_TRUE(FindStaticFile(root, "/"));
}

}  // namespace
