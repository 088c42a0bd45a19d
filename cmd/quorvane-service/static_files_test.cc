/*
 * Drives the static handler directly, with no network, against a temporary tree whose links, pipe
 * and neighbouring secret try different ways past the folder checks. SetUp builds the tree and
 * points the registry at it, Get sends one path through a fresh handler, and BodyOf reads the open
 * file that a 200 carries. Separate tests cover the extension lookup and the order in which
 * plug-in folders are found.
 */
#include "cmd/quorvane-service/static_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/quorvane-service/plugins.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

// A 200 for a file leaves the body empty and carries a descriptor instead. pread at offset 0
// leaves the descriptor's position alone, and the resize cuts the buffer to what was read, or to
// nothing on an error.
std::string BodyOf(const https::Response& res) {
  if (!res.file) {
    return res.body;
  }
  std::string out(res.file->size(), '\0');
  const ssize_t n = ::pread(res.file->fd(), out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// A folder layout of a staging folder, two plug-in folders and a secret beside them.
class StaticTest : public ::testing::Test {
 protected:
  // The pipe is there because a plain blocking open for reading would wait for a writer and hang
  // the test.
  void SetUp() override {
    dir_.Write("signed/report.pdf.vrfy", "{\"sidecar\":true}");
    dir_.Write("signed/sub/inner.txt", "inner");
    dir_.Write("secret.txt", "do not serve");
    dir_.Write("outlook/index.html", "<html>index</html>");
    dir_.Write("outlook/commands.html", "commands");
    dir_.Write("outlook/assets/app.js", "js");
    dir_.Write("thunderbird/manifest.json", "{}");
    fs::create_symlink(dir_.Path() / "secret.txt", dir_.Path() / "signed/out.vrfy");
    // A relative target resolves from the folder holding the link, so this one leads from outlook/
    // to the secret.txt beside that folder.
    fs::create_symlink("../secret.txt", dir_.Path() / "outlook/escape.html");
    fs::create_symlink("commands.html", dir_.Path() / "outlook/alias.html");  // stays inside: served
    ::mkfifo((dir_.Path() / "signed/fifo").c_str(), 0600);
    plugins_ = BuildPluginRegistry(8000, std::nullopt, std::nullopt);
    plugins_["outlook"].static_dir = dir_.Path() / "outlook";
    plugins_["thunderbird"].static_dir = dir_.Path() / "thunderbird";
  }

  // Builds the handler on each call because the handler copies the registry: a test that changes
  // plugins_ first then sees its change.
  https::Response Get(const std::string& path) {
    https::Handler h = HandleStaticRequest(dir_.Path() / "signed", plugins_);
    https::Request req;
    req.method = "GET";
    req.path = path;
    https::Response res;
    h(req, res);
    return res;
  }

  test::TempDir dir_;
  PluginRegistry plugins_;
};

TEST_F(StaticTest, ServesOnlyFilesInsideTheirFolder) {
  // In the NUL row the length 25 counts the 23 characters of the path, the NUL and the "x";
  // without it the string would end at the NUL and name a file that is served. The backslash row
  // is a single odd file name on this platform, not a climb, and the "//etc/hostname" row looks
  // for etc/hostname below signed.
  const struct {
    std::string path;
    int status;
    std::string body;
    std::string type;
  } kCases[] = {
      {"/signed/report.pdf.vrfy", 200, "{\"sidecar\":true}", "application/octet-stream"},
      {"/signed/sub/inner.txt", 200, "inner", "text/plain; charset=utf-8"},
      {"/signed/../secret.txt", 404, "", ""},
      {"/signed/sub/../../secret.txt", 404, "", ""},
      {"/signed//etc/hostname", 404, "", ""},
      {"/signed/..\\..\\secret.txt", 404, "", ""},
      {"/signed/out.vrfy", 404, "", ""},  // a link that leads out
      {"/signed/missing.vrfy", 404, "", ""},
      {"/signed/sub", 404, "", ""},  // a folder
      {"/signed/", 404, "", ""},
      {"/signed/fifo", 404, "", ""},
      {std::string("/signed/report.pdf.vrfy\0x", 25), 404, "", ""},
      {"/plugin/outlook/commands.html", 200, "commands", "text/html; charset=utf-8"},
      {"/plugin/outlook/assets/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/plugin/outlook/alias.html", 200, "commands", "text/html; charset=utf-8"},
      {"/plugin/outlook/escape.html", 404, "", ""},
      {"/plugin/outlook/../secret.txt", 404, "", ""},
      {"/plugin/outlook", 404, "", ""},
      {"/plugin/outlook/", 404, "", ""},
      {"/plugin/chrome/anything.js", 404, "", ""},
      {"/plugin/thunderbird/manifest.json", 200, "{}", "application/json"},
      {"/plugin/nosuch/x", 404, "", ""},
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/commands.html", 200, "commands", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "js", "text/javascript; charset=utf-8"},
      {"/escape.html", 404, "", ""},
      {"/nothing-here.html", 404, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const https::Response res = Get(c.path);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(res), c.body);
      EXPECT_EQ(res.headers.Get("Content-Type"), c.type);
      EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
      EXPECT_EQ(res.headers.Get("Pragma"), "no-cache");
      EXPECT_EQ(res.headers.Get("Expires"), "0");
    } else {
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_FALSE(res.file.has_value());
    }
  }
}

// An empty folder must switch off only the root files; the last request shows that the /signed/
// route still works.
TEST_F(StaticTest, WithoutOutlookFolderTheRootIsNotFound) {
  plugins_["outlook"].static_dir.clear();
  EXPECT_EQ(Get("/").status, 404);
  EXPECT_EQ(Get("/commands.html").status, 404);
  EXPECT_EQ(Get("/signed/report.pdf.vrfy").status, 200);
}

// The file exists in the fixture, so the 404 comes from the empty folder path and not from a
// missing file.
TEST_F(StaticTest, StagingOffServesNothingUnderSigned) {
  https::Handler h = HandleStaticRequest(fs::path(), plugins_);
  https::Request req;
  req.method = "GET";
  req.path = "/signed/report.pdf.vrfy";
  https::Response res;
  h(req, res);
  EXPECT_EQ(res.status, 404);
}

// The ".css" row shows that a leading dot counts as the start of an extension, and the two "dir.d"
// rows that a dot before either kind of slash does not.
TEST(MediaTypeTest, ByExtension) {
  const struct {
    std::string_view name;
    std::string_view type;
  } kCases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"A.HTML", "text/html; charset=utf-8"},
      {"x.json", "application/json"},
      {"x.png", "image/png"},
      {"x.vrfy", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"dir.d\\noext", "application/octet-stream"},
      {"x.svg", "image/svg+xml"},
      {".css", "text/css; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaType(c.name), c.type);
  }
}

TEST(PluginsTest, SearchOrderAndRegistry) {
  test::TempDir dir;
  const fs::path exe_dir = dir.Path() / "app" / "bin";
  fs::create_directories(exe_dir / "outlook");
  fs::create_directories(dir.Path() / "app" / "outlook-plugin");  // parent's outlook-plugin beats own "outlook"
  fs::create_directories(exe_dir / "src/plugins/thunderbird");
  // The port 8123 differs from the default 8000, so the URL check proves that the argument is
  // used.
  const PluginRegistry r = BuildPluginRegistry(8123, exe_dir, std::nullopt);
  EXPECT_EQ(r.at("outlook").static_dir, dir.Path() / "app" / "outlook-plugin");
  EXPECT_TRUE(r.at("outlook").enabled);
  EXPECT_EQ(r.at("outlook").static_url, "https://localhost:8123/plugin/outlook/");
  EXPECT_EQ(r.at("thunderbird").static_dir, exe_dir / "src/plugins/thunderbird");
  EXPECT_TRUE(r.at("thunderbird").enabled);
  EXPECT_EQ(r.at("thunderbird").static_url, "");
  EXPECT_TRUE(r.at("chrome").enabled);

  // With no folder to find, the registry still keeps its three entries, so at() succeeds and
  // enabled is what tells that outlook and thunderbird are absent.
  const PluginRegistry none = BuildPluginRegistry(8000, std::nullopt, dir.Path() / "nowhere");
  EXPECT_FALSE(none.at("outlook").enabled);
  EXPECT_FALSE(none.at("thunderbird").enabled);
  EXPECT_EQ(none.size(), 3u);

  fs::create_directories(dir.Path() / "pf" / "Quorvane" / "outlook");
  const PluginRegistry pf = BuildPluginRegistry(8000, std::nullopt, dir.Path() / "pf");
  EXPECT_EQ(pf.at("outlook").static_dir, dir.Path() / "pf" / "Quorvane" / "outlook");
}

}  // namespace
}  // namespace quorvane::service
