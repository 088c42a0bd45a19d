#include "test/nginx_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/text/format.h"
#include "test/testing.h"

extern char** environ;

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// Another process may take the port between FreePort and nginx's bind; then a new port is tried.
constexpr int kPortAttempts = 5;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Config is the whole nginx.conf: one process, every file it writes inside `dir`, one TLS server.
std::string Config(const fs::path& dir, const fs::path& doc_root, const TlsFiles& tls, int port,
                   std::string_view locations) {
  const fs::path tmp = dir / "tmp";
  return text::Sprintf(
      R"(# Written by the test harness.
daemon off;
master_process off;
pid "%s";
lock_file "%s";
error_log "%s" info;
events {
  worker_connections 256;
}
http {
  log_format requests '$request_method $request_uri $status "$http_user_agent" "$http_accept"';
  access_log "%s" requests;
  client_body_temp_path "%s";
  proxy_temp_path "%s";
  fastcgi_temp_path "%s";
  uwsgi_temp_path "%s";
  scgi_temp_path "%s";
  types {
    application/json json;
    text/plain txt log;
    text/html html;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:%d ssl;
    server_name localhost;
    ssl_certificate "%s";
    ssl_certificate_key "%s";
    ssl_protocols TLSv1.2 TLSv1.3;
    root "%s";
%s
  }
}
)",
      dir / "nginx.pid", dir / "nginx.lock", dir / "error.log", dir / "access.log", tmp / "body", tmp / "proxy",
      tmp / "fastcgi", tmp / "uwsgi", tmp / "scgi", port, tls.cert_file, tls.key_file, doc_root, locations);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Spawn starts nginx in a process group of its own, its output going to files in `dir`.
errors::Result<pid_t> Spawn(const fs::path& dir) {
  const std::string prefix = (dir / "").native();
  const std::string conf = (dir / "nginx.conf").native();
  const std::string log = (dir / "error.log").native();
  const std::string out = (dir / "nginx.out").native();
  std::vector<std::string> args = {std::string(kNginxPath), "-p", prefix, "-c", conf, "-e", log};
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(errors::PathError("posix_spawn", kNginxPath, rc));
  }
  return pid;
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    return text::Sprintf("exited with status %d", WEXITSTATUS(status));
  }
  return text::Sprintf("killed by signal %d", WTERMSIG(status));
}

}  // namespace

errors::Result<std::unique_ptr<NginxServer>> NginxServer::Start(const NginxConfig& config) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  const fs::path& dir = server->dir_.Path();
  server->doc_root_ = dir / "www";
  std::error_code ec;
  fs::create_directories(server->doc_root_, ec);
  fs::create_directories(dir / "tmp", ec);
  if (ec) {
    return errors::Failf("creating %s: %s", dir, ec.message());
  }
  auto tls = WriteTestTls(dir);
  if (!tls) {
    return std::unexpected(errors::Wrap(std::move(tls.error()), "making test certificates"));
  }
  server->tls_ = std::move(*tls);

  for (int attempt = 1;; ++attempt) {
    auto launched = server->Launch(config, FreePort());
    if (launched) {
      return server;
    }
    if (attempt == kPortAttempts || !server->ErrorLog().contains("Address already in use")) {
      return std::unexpected(std::move(launched.error()));
    }
  }
}

errors::Status NginxServer::Launch(const NginxConfig& config, int port) {
  const fs::path& dir = dir_.Path();
  std::error_code ec;
  fs::remove(dir / "error.log", ec);
  fs::remove(dir / "nginx.out", ec);
  {
    std::ofstream conf(dir / "nginx.conf", std::ios::binary | std::ios::trunc);
    conf << Config(dir, doc_root_, tls_, port, config.locations);
    if (!conf.flush()) {
      return errors::Failf("writing %s", dir / "nginx.conf");
    }
  }
  auto pid = Spawn(dir);
  if (!pid) {
    return std::unexpected(std::move(pid.error()));
  }
  pid_ = *pid;
  port_ = port;

  const auto give_up = Clock::now() + kStartTimeout;
  while (Clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return errors::Failf("nginx on port %d %s: %s", port, ExitText(status), ErrorLog());
    }
    if (Accepts(port)) {
      return {};
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  Stop();
  return errors::Failf("nginx on port %d did not accept connections within %v: %s", port, kStartTimeout,
                       ErrorLog());
}

void NginxServer::Stop() {
  if (pid_ <= 0) {
    return;
  }
  // TERM is nginx's fast shutdown: open connections of a test that failed midway do not hold it up.
  ::kill(pid_, SIGTERM);
  const auto give_up = Clock::now() + kStopTimeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= give_up) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid_ = -1;
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::Origin() const { return text::Sprintf("https://127.0.0.1:%d", port_); }

std::string NginxServer::Url(std::string_view path) const { return Origin() + std::string(path); }

std::string NginxServer::Did(std::string_view path) const {
  std::string did = text::Sprintf("did:web:127.0.0.1%%3A%d", port_);
  if (!path.empty()) {
    did += ":";
    did += path;
  }
  return did;
}

fs::path NginxServer::Publish(std::string_view path, std::string_view bytes) const {
  while (path.starts_with("/")) {
    path.remove_prefix(1);
  }
  return dir_.Write("www/" + std::string(path), bytes);
}

std::string NginxServer::PublishDid(std::string_view did_path, std::string_view document) const {
  std::string path = "/.well-known/did.json";
  if (!did_path.empty()) {
    std::string segments(did_path);
    std::ranges::replace(segments, ':', '/');
    path = "/" + segments + "/did.json";
  }
  Publish(path, document);
  return Url(path);
}

std::vector<std::string> NginxServer::AccessLog(std::size_t at_least) const {
  // nginx logs a request just after its answer has gone, so a client may be done before the line is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(dir_.Path() / "access.log"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    if (lines.size() >= at_least || std::chrono::steady_clock::now() >= deadline) {
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string NginxServer::ErrorLog() const {
  std::string log = ReadAll(dir_.Path() / "error.log") + ReadAll(dir_.Path() / "nginx.out");
  while (!log.empty() && log.back() == '\n') {
    log.pop_back();
  }
  return log;
}

}  // namespace quorvane::test
