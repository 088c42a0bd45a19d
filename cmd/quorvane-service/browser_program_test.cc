// What a web page can make a real browser do to the running service: headless Chromium loads a page from
// an admitted origin (http://localhost) and from refused ones (http://127.0.0.2, http://evil.localhost),
// each of which asks the service, with and without CORS and over a WebSocket, to empty the signed-files
// folder and to fetch a URL. Only the admitted page's CORS requests may act; what the pages saw comes back
// to the test through the page server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "test/daemon.h"
#include "test/nginx_harness.h"
#include "test/service_process.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::ServiceProcess;

constexpr auto kPageTimeout = std::chrono::seconds(60);

// Chromium finds the browser on PATH, as Debian installs it.
std::optional<fs::path> Chromium() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// SpkiHash is the base64 SHA-256 of the certificate's public key, the form in which Chromium is told to
// trust the service's own certificate and nothing else.
std::string SpkiHash(const fs::path& cert_file) {
  std::FILE* f = std::fopen(cert_file.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot open " << cert_file;
    return "";
  }
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) {
    ADD_FAILURE() << "no certificate in " << cert_file;
    return "";
  }
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const bool ok = len > 0 && EVP_Digest(der, static_cast<std::size_t>(len), digest, &digest_len, EVP_sha256(),
                                        nullptr) == 1;
  OPENSSL_free(der);
  EXPECT_TRUE(ok);
  return ok ? text::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digest_len)) : "";
}

// The page asks two things of the service, the way a hostile page would (no-cors: no token, no Origin, the
// reply hidden; a WebSocket handshake: an Origin but no Sec-Fetch-Site) and the way a plug-in page does
// (CORS), and reports what it saw.
constexpr std::string_view kPage = R"(<!doctype html>
<title>requests to the local service</title>
<script>
const api = "%s";
const probe = "%s";
async function ask(url, mode) {
  try {
    const r = await fetch(url, {mode: mode, cache: "no-store"});
    return mode === "no-cors" ? "sent" : r.status + " " + (await r.text()).trim();
  } catch (e) {
    return "failed";
  }
}
function socket(url) {
  return new Promise(resolve => {
    try {
      const s = new WebSocket(url.replace(/^https:/, "wss:"));
      s.onopen = () => { s.close(); resolve("open"); };
      s.onerror = () => resolve("failed");
    } catch (e) {
      resolve("failed");
    }
  });
}
(async () => {
  const seen = {};
  seen.cleanup_ws = await socket(api + "/cleanup");
  seen.fetch_ws = await socket(api + "/verify-did?url=" + encodeURIComponent(probe + "/ws"));
  seen.cleanup_no_cors = await ask(api + "/cleanup", "no-cors");
  seen.fetch_no_cors = await ask(api + "/verify-did?url=" + encodeURIComponent(probe + "/no-cors"), "no-cors");
  seen.fetch_cors = await ask(api + "/verify-did?url=" + encodeURIComponent(probe + "/cors"), "cors");
  seen.cleanup_cors = await ask(api + "/cleanup", "cors");
  await fetch("/report", {method: "POST", body: JSON.stringify(seen)});
})();
</script>
)";

// PageServer serves the page over plain HTTP on one loopback address and takes the page's report.
class PageServer {
 public:
  PageServer(const std::string& address, std::string page) : page_(std::move(page)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) { res.set_content(page_, "text/html"); });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        report_ = req.body;
      }
      cv_.notify_all();
      res.status = 204;
    });
    port_ = server_.bind_to_any_port(address);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  // Report waits for the page's report; none when it did not come in time.
  std::optional<std::string> Report() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPageTimeout, [this] { return report_.has_value(); });
    return report_;
  }

 private:
  std::string page_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> report_;
};

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = Chromium();
    if (!chromium_) {
      GTEST_SKIP() << "chromium is not on PATH (scripts/bootstrap.sh installs it): the browser test does not run";
    }
    auto nginx = test::NginxServer::Start();
    ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
    probe_ = std::move(*nginx);
    service_ = ServiceProcess::Start(
        home_, {.env = {"SSL_CERT_FILE=" + probe_->CaFile().native(), "SSL_CERT_DIR",
                        "QUORVANE_FETCH_ALLOW_PEERS=127.0.0.1:" + std::to_string(probe_->Port())}});
    ASSERT_TRUE(service_->Running());
    staged_ = home_.UserHome() / ("Quorvane-" + std::to_string(::geteuid())) / "signed" / "report.pdf.vrfy";
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      EXPECT_EQ(service_->Stop(SIGTERM), 0);
    }
  }

  // Visit loads the page from `address` in a fresh headless Chromium and gives the page's report.
  json::Value Visit(const std::string& address, const std::string& host) {
    PageServer page(address, text::Sprintf(kPage, service_->ApiUrl(""), probe_->Origin()));
    test::TempDir profile;
    std::vector<std::string> argv = {
        chromium_->native(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-proxy-server",
        // Only the loopback hosts of the test resolve: whatever the browser would look up on its own stays on
        // this machine.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE evil.localhost, EXCLUDE 127.0.0.1, "
        "EXCLUDE 127.0.0.2",
        "--user-data-dir=" + (profile.Path() / "profile").native(),
        // The service's own certificate, and no other, is trusted.
        "--ignore-certificate-errors-spki-list=" + SpkiHash(service_->ca_file)};
    if (::geteuid() == 0) {
      argv.push_back("--no-sandbox");  // Chromium's sandbox refuses to run as root
    }
    argv.push_back(text::Sprintf("http://%s:%d/", host, page.Port()));
    auto browser = test::Daemon::Spawn(argv, profile.Path() / "chromium.log",
                                       test::EnvVars{"HOME=" + profile.Path().native()});
    EXPECT_TRUE(browser.has_value()) << browser.error().Text();
    const auto report = page.Report();
    std::string log;
    if (browser) {
      browser->Stop();
      std::ifstream in(profile.Path() / "chromium.log");
      log.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_TRUE(report.has_value()) << "the page sent no report; Chromium said:\n" << log;
    auto v = report ? json::Parse(*report) : errors::Result<json::Value>(json::Value());
    EXPECT_TRUE(v.has_value()) << report.value_or("");
    return v ? *v : json::Value();
  }
  // Probed counts the service's fetches of the probe URL's `path` so far.
  int Probed(std::string_view path) const {
    int n = 0;
    for (const std::string& line : probe_->AccessLines()) {
      n += line.find(std::string(path) + "/.well-known/did.json ") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  std::optional<fs::path> chromium_;
  test::TempHome home_;
  std::unique_ptr<test::NginxServer> probe_;
  std::unique_ptr<ServiceProcess> service_;
  fs::path staged_;
};

TEST_F(BrowserTest, OnlyAdmittedPagesMayEmptyTheSignedFilesOrFetchThroughTheService) {
  std::ofstream(staged_) << "{}";

  // Pages of other origins, by address and by a name under localhost: none of their requests acts, none
  // of their WebSockets opens, and they read no reply.
  for (const auto& [address, host] : {std::pair{"127.0.0.2", "127.0.0.2"}, std::pair{"127.0.0.1", "evil.localhost"}}) {
    SCOPED_TRACE(host);
    const json::Value refused = Visit(address, host);
    EXPECT_EQ(refused.StringAt("cleanup_ws"), "failed");
    EXPECT_EQ(refused.StringAt("fetch_ws"), "failed");
    EXPECT_EQ(refused.StringAt("cleanup_no_cors"), "sent");
    EXPECT_EQ(refused.StringAt("fetch_no_cors"), "sent");
    EXPECT_EQ(refused.StringAt("fetch_cors"), "failed");
    EXPECT_EQ(refused.StringAt("cleanup_cors"), "failed");
    EXPECT_TRUE(fs::exists(staged_)) << "a page of another site emptied the signed files";
    EXPECT_EQ(Probed("/ws") + Probed("/no-cors") + Probed("/cors"), 0)
        << "a page of another site made the service fetch its URL";
  }

  // An admitted page (a local web origin): its CORS requests act and it reads their replies; its no-cors
  // requests carry no Origin and are refused like any other site's, and the service speaks no WebSocket.
  const json::Value admitted = Visit("127.0.0.1", "localhost");
  EXPECT_EQ(admitted.StringAt("cleanup_ws"), "failed");
  EXPECT_EQ(admitted.StringAt("fetch_ws"), "failed");
  EXPECT_EQ(admitted.StringAt("cleanup_cors"), "200 {\"deleted\":1,\"success\":true}");
  EXPECT_THAT(std::string(admitted.StringAt("fetch_cors")), HasSubstr("200 {"));
  EXPECT_THAT(std::string(admitted.StringAt("fetch_cors")), HasSubstr("\"reason\":\"no_did_doc\""));
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_EQ(Probed("/cors"), 1);
  EXPECT_EQ(Probed("/no-cors") + Probed("/ws"), 0);

  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  const std::string log = service_->Stderr();
  EXPECT_THAT(log, HasSubstr("GET /cleanup 403 "));
  EXPECT_THAT(log, HasSubstr("GET /verify-did 403 "));
  EXPECT_THAT(log, HasSubstr("GET /cleanup 200 "));
  EXPECT_THAT(log, Not(HasSubstr("GET /cleanup 500 ")));
}

}  // namespace
}  // namespace quorvane::service
