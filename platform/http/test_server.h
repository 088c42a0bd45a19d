// A plain-http peer on loopback for the client's tests: it records what reaches it and answers with fixed
// bodies, byte runs, redirects that the test sets up, and an answer that does not come until released.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/format.h"
#include "test/testing.h"

namespace quorvane::http::testpeer {

struct Received {
  std::string method;
  std::string path;
  httplib::Headers headers;  // case-insensitive multimap
  std::string body;
  int remote_port = 0;  // the client's end of the connection: equal for requests over one connection

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestServer {
 public:
  TestServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.method, req.path, req.headers, req.body, req.remote_port});
      }
      res.set_content("ok", "text/plain");
    };
    server_.Get("/echo", record);
    server_.Post("/echo", record);
    server_.Put("/echo", record);
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Reply", "yes");
      res.set_content("hello", "text/plain");
    });
    server_.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      auto bytes = test::Pattern(std::stoul(req.matches[1].str()));
      res.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
    });
    // /chain/N redirects to /chain/N-1, and /chain/0 answers: N redirects in all.
    server_.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const unsigned long n = std::stoul(req.matches[1].str());
      if (n == 0) {
        res.set_content("done", "text/plain");
        return;
      }
      res.set_redirect(text::Sprintf("/chain/%d", n - 1), 302);
    });
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.path, req.headers, req.body});
      auto it = redirects_.find(req.path);
      if (it == redirects_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.second;
      res.set_header("Location", it->second.first);
    };
    server_.Get(R"(/redirect/\d+)", redirect);
    server_.Post(R"(/redirect/\d+)", redirect);
    server_.Put(R"(/redirect/\d+)", redirect);
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      released_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // The client keeps connections; a short keep-alive time-out keeps an idle one from holding the stop for
    // long, and is still far longer than the gap between a test's requests.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "cannot bind a port on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }

  ~TestServer() {
    Release();
    server_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  std::string Url(std::string_view path) const { return text::Sprintf("http://127.0.0.1:%d%s", port_, path); }
  std::string LocalhostUrl(std::string_view path) const {
    return text::Sprintf("http://localhost:%d%s", port_, path);
  }

  // Redirect makes a new path that answers `status` with Location `target`, and gives its URL.
  std::string Redirect(std::string target, int status = 302) {
    std::lock_guard lock(mu_);
    const std::string path = text::Sprintf("/redirect/%d", redirects_.size());
    redirects_[path] = {std::move(target), status};
    return Url(path);
  }

  // Received lists the requests to /echo and /redirect/N, in order of arrival.
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Release lets the answers of /slow go.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<Received> received_;
  std::map<std::string, std::pair<std::string, int>> redirects_;
};

// RawPeer takes one connection and keeps the request bytes exactly as they came, for checks of the wire
// form (header order, empty values) that a parsing server would hide. It answers 200 with an empty body.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that no client came for
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string Url(std::string_view path) const { return text::Sprintf("http://127.0.0.1:%d%s", port_, path); }

  // Request waits for the one exchange to end and gives the request as received.
  std::string Request() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return request_;
  }

 private:
  void Serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      return;
    }
    char buf[4096];
    std::size_t want = std::string::npos;
    while (request_.size() < want) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      request_.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = request_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const std::size_t at = request_.find("Content-Length: ");
        const bool sized = at != std::string::npos && at < end;
        want = end + 4 + (sized ? std::stoul(request_.substr(at + 16)) : 0);
      }
    }
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(conn, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

}  // namespace quorvane::http::testpeer
