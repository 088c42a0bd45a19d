// quorvane-service under slow and many connections: the built program in a temporary home, reached over
// raw TCP and TLS. A handshake, a first request and a request head each have a deadline (set short here),
// after which the connection ends while /health goes on answering; the connections served at once stay
// within a limit that leaves a new client served, also under a task limit; what the reader takes is
// served whatever the HTTP library would have said of it; and threads and memory go back near where they
// started once the connections close.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/unique_fd.h"
#include "platform/text/format.h"
#include "test/raw_tls_client.h"
#include "test/service_process.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::RawTlsClient;
using test::ServiceProcess;
using Clock = std::chrono::steady_clock;

// The deadlines the tests set: short, so that the tests wait little for them.
const std::vector<std::string> kShortDeadlines = {"QUORVANE_HANDSHAKE_TIMEOUT=1s",
                                                  "QUORVANE_FIRST_REQUEST_TIMEOUT=1s", "QUORVANE_HEAD_TIMEOUT=1s"};
// Far longer than any deadline set here: a connection still open by then was never closed.
constexpr auto kLongAfter = std::chrono::seconds(20);

// Eventually waits up to 20 s for `done`.
template <class Done>
bool Eventually(Done done) {
  const auto until = Clock::now() + kLongAfter;
  while (!done()) {
    if (Clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// TcpConnect connects to `port` on 127.0.0.1; an invalid descriptor when it cannot.
files::UniqueFd TcpConnect(int port) {
  files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return files::UniqueFd();
  }
  return fd;
}

// Ended tells, without waiting, whether the peer has closed `fd` (or reset it).
bool Ended(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) {
    return false;
  }
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class ConnectionsTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env) {
    service_ = ServiceProcess::Start(home_, {.env = std::move(env)});
    ASSERT_TRUE(service_->Running());
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Stderr();
    }
  }
  int Health() const {
    auto res = test::Fetch(*service_, "GET", service_->ApiUrl("/health"));
    return res ? res->status : 0;
  }
  // Idle opens a TLS connection that sends nothing.
  std::unique_ptr<RawTlsClient> Idle() const {
    return std::make_unique<RawTlsClient>(service_->ApiPort(), service_->ca_file);
  }

  test::TempHome home_;
  std::unique_ptr<ServiceProcess> service_;
};

// A head sent a byte at a time, a TLS connection that sends nothing and a ClientHello sent a byte at a
// time are each ended by their deadline, though every byte comes well within the time one read may wait;
// the slow head is told why. /health answers all the while.
TEST_F(ConnectionsTest, SlowHeadsSilentConnectionsAndSlowHandshakesEndAtTheirDeadline) {
  Start(kShortDeadlines);
  ASSERT_EQ(Health(), 200);

  std::optional<test::RawReply> slow_head;
  std::optional<std::string> after_head;
  std::optional<std::string> silent;
  bool handshake_ended = false;
  std::vector<std::thread> clients;
  clients.emplace_back([&] {
    RawTlsClient client(service_->ApiPort(), service_->ca_file);
    client.SendUntilAnswered("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ", "a", 400, std::chrono::milliseconds(50));
    slow_head = client.Read();
    after_head = client.Rest();
  });
  clients.emplace_back([&] {
    RawTlsClient client(service_->ApiPort(), service_->ca_file);
    silent = client.Rest();
  });
  clients.emplace_back([&] {
    // The start of a ClientHello's record, then its body a byte at a time.
    files::UniqueFd fd = TcpConnect(service_->ApiPort());
    const std::string start = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    if (!fd || ::send(fd.get(), start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
      return;
    }
    const auto until = Clock::now() + kLongAfter;
    while (Clock::now() < until && !(handshake_ended = Ended(fd.get()))) {
      if (::send(fd.get(), "\x01", 1, MSG_NOSIGNAL) != 1) {
        handshake_ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Health(), 200) << "while the slow clients wait";
  for (std::thread& t : clients) {
    t.join();
  }

  ASSERT_TRUE(slow_head) << "the slow head got no answer";
  EXPECT_EQ(slow_head->status, 408);
  EXPECT_THAT(slow_head->head, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(after_head, std::optional<std::string>(""));
  EXPECT_EQ(silent, std::optional<std::string>("")) << "the silent connection was not closed, or got bytes";
  EXPECT_TRUE(handshake_ended) << "the slow handshake was not closed";
  EXPECT_EQ(Health(), 200);
  EXPECT_THAT(service_->Stderr(), HasSubstr("GET /health 408 "));
}

// A kept-alive connection may wait longer for its next request than a new one for its first.
TEST_F(ConnectionsTest, AKeptAliveConnectionOutwaitsTheFirstRequestDeadline) {
  Start(kShortDeadlines);
  RawTlsClient client(service_->ApiPort(), service_->ca_file);
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the first request's deadline
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = client.Read();
  ASSERT_TRUE(second) << "the kept-alive connection was closed";
  EXPECT_EQ(second->status, 200);
}

// Past the limit, a new connection takes the place of the one that has waited longest for a request, so a
// new client is served at once; when every connection is busy, new ones are closed at once (and that is
// logged once) until one ends, and the port never stops accepting.
TEST_F(ConnectionsTest, ConnectionsPastTheLimitMakeRoomOrAreRefused) {
  Start({"QUORVANE_MAX_CONNECTIONS=4"});
  std::vector<std::unique_ptr<RawTlsClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(Idle());
    ASSERT_TRUE(idle.back()->connected());
  }
  // Each is soon waiting for its request, and stays so for 30 s: a client served before then took a place.
  EXPECT_TRUE(Eventually([&] { return Health() == 200; }))
      << "a new client was not served while idle connections held every place";
  EXPECT_EQ(idle.front()->Rest(), std::optional<std::string>("")) << "the longest idle was not closed";
  idle.clear();

  // Busy: each has begun a head (and stays within its deadline).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the idle ones are gone
  std::vector<std::unique_ptr<RawTlsClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(Idle());
    ASSERT_TRUE(busy.back()->connected());
    ASSERT_TRUE(busy.back()->Send("GET /health HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // read: busy before the next one comes
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    RawTlsClient refused(service_->ApiPort(), service_->ca_file);
    EXPECT_FALSE(refused.connected()) << "a fifth connection was served";
  }
  busy.clear();
  EXPECT_TRUE(Eventually([&] { return Health() == 200; })) << "no place came free";

  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  const std::string log = service_->Stderr();
  const std::string line = "all busy: new connections are closed until one ends";
  EXPECT_THAT(log, HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once:\n" << log;
}

// Under a task limit (another user's, as root has none), the limit of connections the service derives
// from it keeps a thread free for a new client however many sit idle; set above what the tasks allow, a
// connection no thread can be made for is closed, the port goes on accepting, and once the idle ones are
// gone a new client is served again.
TEST_F(ConnectionsTest, UnderATaskLimitANewClientIsServedAndAcceptingGoesOn) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the service runs as a user of its own here, which takes root";
  }
  const uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 100000);
  for (const auto& entry : fs::recursive_directory_iterator(home_.UserHome())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
  ASSERT_EQ(::chown(home_.UserHome().c_str(), uid, uid), 0);
  const fs::path program = test::ProgramPath("quorvane-service");
  for (const bool above : {false, true}) {
    SCOPED_TRACE(above ? "a limit of connections above the tasks" : "the limit the service derives");
    test::ServiceOptions options{
        .env = {above ? "QUORVANE_MAX_CONNECTIONS=100" : "QUORVANE_MAX_CONNECTIONS"},
        .program = "/usr/bin/prlimit",
        .pick_ports =
            [&](test::ServiceOptions& o) {
              o.api_port = test::FreePort();
              o.static_port = test::FreePort();
              o.args = {"--nproc=40:40", "setpriv", text::Sprintf("--reuid=%d", uid), text::Sprintf("--regid=%d", uid),
                        "--clear-groups", "--", program.native(), "run", "--api-port", std::to_string(o.api_port),
                        "--static-port", std::to_string(o.static_port)};
            },
    };
    service_ = ServiceProcess::Start(home_, options);
    ASSERT_TRUE(service_->Running());
    ASSERT_EQ(Health(), 200);

    std::vector<std::unique_ptr<RawTlsClient>> idle;
    for (int i = 0; i < 45; ++i) {
      idle.push_back(Idle());
    }
    if (above) {
      EXPECT_LE(service_->Threads(), 40);
      idle.clear();
      EXPECT_TRUE(Eventually([&] { return Health() == 200; })) << "accepting stopped";
      EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Stderr();
      EXPECT_THAT(service_->Stderr(), HasSubstr("no thread for a new connection"));
    } else {
      EXPECT_TRUE(Eventually([&] { return Health() == 200; }))
          << "a new client was not served while 45 connections sat idle";
      EXPECT_EQ(service_->Stop(SIGTERM), 0);
      EXPECT_THAT(service_->Stderr(), HasSubstr("closing those that wait longest for a request"));
    }
  }
}

// What the reader takes is served, and what it refuses is answered by it with a body, the CORS headers and
// a log line, the connection then closed: a request line at the reader's limit, a second "?" in a query,
// and the target forms.
TEST_F(ConnectionsTest, TheReaderAloneTakesOrRefusesATarget) {
  home_.Write("config.json", "{}");  // no profile, for /resolve-did to say what it looked up
  Start({});
  // The reply to a GET of `target`, and what follows: on a connection that stays open, the reply to a
  // second request; else what came before it ended.
  struct Exchanged {
    std::optional<test::RawReply> reply;
    std::optional<test::RawReply> next;
    std::optional<std::string> rest;
  };
  auto exchange = [&](const std::string& target, bool closes) {
    RawTlsClient client(service_->ApiPort(), service_->ca_file);
    EXPECT_TRUE(
        client.Send(text::Sprintf("GET %s HTTP/1.1\r\nHost: x\r\nOrigin: chrome-extension://abc\r\n\r\n", target)));
    Exchanged out;
    out.reply = client.Read();
    if (closes) {
      out.rest = client.Rest();
    } else if (client.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) {
      out.next = client.Read();
    }
    return out;
  };
  // A target that makes the request line exactly `size` bytes long.
  auto sized = [](std::size_t size) {
    const std::string start = "/health?pad=";
    return start + std::string(size - start.size() - std::string_view("GET  HTTP/1.1").size(), 'a');
  };
  const struct {
    std::string name;
    std::string target;
    int status;
    bool closed;
  } kCases[] = {
      {"a request line of 8191 bytes", sized(8191), 200, false},
      {"a request line of 8192 bytes", sized(8192), 200, false},
      {"a request line of 8193 bytes", sized(8193), 414, true},
      {"the absolute form", "https://localhost/health", 200, false},
      {"a relative path", "health", 400, true},
      {"the authority form", "localhost:443", 400, true},
      {"the asterisk form", "*", 400, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Exchanged got = exchange(c.target, c.closed);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->status, c.status);
    EXPECT_THAT(got.reply->head, HasSubstr("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"));
    if (c.status != 414) {  // a request line without end is refused before its Origin comes
      EXPECT_THAT(got.reply->head, HasSubstr("Access-Control-Allow-Origin: chrome-extension://abc\r\n"));
    }
    if (c.closed) {
      EXPECT_THAT(got.reply->body, StartsWith(std::to_string(c.status) + " "));
      EXPECT_THAT(got.reply->head, HasSubstr("Connection: close\r\n"));
      EXPECT_EQ(got.rest, std::optional<std::string>(""));
    } else {
      ASSERT_TRUE(got.next) << "the connection did not stay open";
      EXPECT_EQ(got.next->status, 200);
    }
  }

  // A query value keeps a "?" of its own, as a client that encodes nothing sends it.
  const Exchanged looked_up = exchange("/resolve-did?email=ada@example.com?v=2", false);
  ASSERT_TRUE(looked_up.reply);
  EXPECT_EQ(looked_up.reply->status, 404);
  EXPECT_EQ(looked_up.reply->body, "{\"error\":\"No profile mapped for ada@example.com?v=2\"}\n");

  EXPECT_EQ(service_->Stop(SIGTERM), 0);
  const std::string log = service_->Stderr();
  EXPECT_THAT(log, HasSubstr("- - 414 "));
  EXPECT_THAT(log, HasSubstr("GET health 400 "));
  EXPECT_THAT(log, HasSubstr("GET localhost:443 400 "));
}

// After a few hundred connections end, the service's threads come back to where they were, and its memory
// near it: what the connections held is given back once they are gone, round after round.
TEST_F(ConnectionsTest, ThreadsAndMemoryGoBackWhenConnectionsEnd) {
  Start({});
  ASSERT_EQ(Health(), 200);
  const int threads = service_->Threads();
  const std::int64_t memory = service_->Memory();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(text::Sprintf("round %d", round + 1));
    std::vector<std::unique_ptr<RawTlsClient>> clients;
    for (int i = 0; i < 300; ++i) {
      clients.push_back(Idle());
      ASSERT_TRUE(clients.back()->connected());
      ASSERT_TRUE(clients.back()->Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (auto& c : clients) {
      auto reply = c->Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
    }
    EXPECT_GE(service_->Threads(), threads + 250) << "a thread per connection";
    clients.clear();
    EXPECT_TRUE(Eventually([&] { return service_->Threads() <= threads + 2; }))
        << service_->Threads() << " threads, from " << threads;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers hold freed memory back on purpose and keep shadow memory of their own: what the
    // allocator gives back is not seen here.
    (void)memory;
#else
    // What the service may still hold, above what it held before, once the connections have ended: a few
    // MiB that its second arena keeps (up to 7 seen); a hundred arenas kept 18 to 26.
    constexpr std::int64_t kHeld = std::int64_t{16} << 20;
    std::int64_t now = 0;
    EXPECT_TRUE(Eventually([&] {
      now = service_->Memory();
      return now - memory <= kHeld;
    })) << "resident " << now << " bytes, from " << memory << "; peak " << service_->PeakMemory();
#endif
  }
}

}  // namespace
}  // namespace quorvane::service
