/*
 * Runs a real knotd as a child process for DNS tests and asks knot's key manager about its keys.
 * Start draws a loopback address and port, Launch writes the configuration and zone files and
 * spawns the daemon, and WaitReady polls it with DNS queries. A try that fails is stopped and
 * repeated on a fresh address. The address and port are set before Launch and shared by all later
 * steps: the port also names the run folder, from which DS finds the configuration again.
 */
#include "test/knot_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/dns/exchange.h"
#include "platform/dns/rdata.h"
#include "platform/text/strings.h"
#include "test/daemon.h"
#include "test/run.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReadyWithin = 15s;  // knot makes its keys and signs on first load
constexpr auto kStopWithin = 5s;
// FreeDNSPort lets go of its sockets before knotd binds, so another process can take the port in
// between. A further try draws a new address.
constexpr int kLaunchTries = 3;

// The folders of PATH come first, then the system ones, since knotd and keymgr may sit in an sbin
// folder that a user's PATH lacks. When no folder has the program, the bare name is returned and
// the failure shows when the caller runs it.
std::string FindProgram(std::string_view name) {
  std::string dirs = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    dirs = std::string(path) + ":" + dirs;
  }
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) {
      return p.string();
    }
  }
  return std::string(name);
}

// The second number lies in 100 to 199, the third in 0 to 255 and the last in 1 to 254: remainders
// 7, 44 and 0 give 127.107.44.1.
std::string RandomLoopback() {
  std::random_device rd;
  // Away from 127.0.0.x, where system resolvers and other tests' servers live.
  return "127." + std::to_string(100 + rd() % 100) + "." + std::to_string(rd() % 256) + "." +
         std::to_string(1 + rd() % 254);
}

// The zone name comes without its closing dot, which is added here to make the names absolute. For
// signed.test the origin is "signed.test.", so the relative name "ns" means ns.signed.test and
// gets the server's own address.
std::string ZoneText(const KnotZone& z, const std::string& host) {
  std::string out = "$ORIGIN " + z.name + ".\n$TTL 300\n";
  out += "@ IN SOA ns." + z.name + ". hostmaster." + z.name + ". 1 3600 600 86400 300\n";
  out += "@ IN NS ns\nns IN A " + host + "\n";
  for (const auto& line : z.records) {
    out += line + "\n";
  }
  return out;
}

// The stream is closed before the check, so an error in the last flush counts as well.
bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return !out.fail();
}

}  // namespace

// The kernel picks a TCP port and the same number is then tried for UDP. A number taken on the UDP
// side costs one of 50 tries, while a failure on the TCP side or a host that is not a numeric IPv4
// address gives 0 at once.
int FreeDNSPort(std::string_view host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return 0;
  }
  for (int tries = 0; tries < 50; ++tries) {
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // getsockname left the port of the previous try in addr; without the reset the next bind would
    // ask for that number again.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (tcp >= 0) {
        ::close(tcp);
      }
      return 0;
    }
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // addr now holds the port the kernel gave the TCP socket, which stays open until UDP has been
    // tried on the same number.
    const bool udp_free = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int port = ntohs(addr.sin_port);
    ::close(tcp);
    if (udp >= 0) {
      ::close(udp);
    }
    if (udp_free) {
      return port;
    }
  }
  return 0;
}

std::expected<std::unique_ptr<KnotServer>, std::string> KnotServer::Start(const std::vector<KnotZone>& zones,
                                                                          const KnotOptions& options) {
  std::unique_ptr<KnotServer> server(new KnotServer());
  std::string last_error;
  for (int attempt = 0; attempt < kLaunchTries; ++attempt) {
    server->host_ = RandomLoopback();
    // A port set in the options is kept for every try, so only the address changes then.
    server->port_ = options.port != 0 ? options.port : FreeDNSPort(server->host_);
    if (server->port_ == 0) {
      last_error = "no free port on " + server->host_;
      continue;
    }
    auto launched = server->Launch(zones);
    if (launched) {
      launched = server->WaitReady(zones);
    }
    if (launched) {
      return server;
    }
    last_error = launched.error() + "\nknotd log:\n" + server->Log();
    server->Stop();
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> KnotServer::Launch(const std::vector<KnotZone>& zones) {
  const fs::path root = dir_.Path() / ("run" + std::to_string(port_));
  std::error_code ec;
  fs::create_directories(root / "rundir", ec);
  fs::create_directories(root / "storage", ec);
  fs::create_directories(root / "zones", ec);
  if (ec) {
    return std::unexpected("creating knot folders: " + ec.message());
  }
  std::string conf;
  conf += "server:\n  rundir: \"" + (root / "rundir").string() + "\"\n";
  conf += "  listen: " + host_ + "@" + std::to_string(port_) + "\n";
  conf += "  udp-workers: 1\n  tcp-workers: 1\n  background-workers: 1\n";
  conf += "database:\n  storage: \"" + (root / "storage").string() + "\"\n";
  conf += "control:\n  listen: \"" + (root / "rundir" / "knot.sock").string() + "\"\n";
  conf += "log:\n  - target: stderr\n    any: info\n";
  // Lifetimes of zero keep knot from rolling the keys, so DS records read by a test stay true
  // while the server runs.
  conf += "policy:\n  - id: test\n    algorithm: ed25519\n    ksk-lifetime: 0\n    zsk-lifetime: 0\n";
  conf += "template:\n  - id: default\n    storage: \"" + (root / "zones").string() + "\"\n";
  // "%s" stands for the zone name, which must match the name + ".zone" files written below. The -1
  // keeps knot from writing its signed zone back over them.
  conf += "    file: \"%s.zone\"\n    zonefile-sync: -1\n    journal-content: none\n";
  conf += "zone:\n";
  for (const auto& z : zones) {
    conf += "  - domain: " + z.name + "\n";
    if (z.sign) {
      conf += "    dnssec-signing: on\n    dnssec-policy: test\n";
    }
    if (!WriteText(root / "zones" / (z.name + ".zone"), ZoneText(z, host_))) {
      return std::unexpected("writing the zone file of " + z.name);
    }
  }
  const fs::path conf_path = root / "knot.conf";
  if (!WriteText(conf_path, conf)) {
    return std::unexpected("writing " + conf_path.string());
  }

  const std::string knotd = FindProgram("knotd");
  auto daemon = Daemon::Spawn({knotd, "-c", conf_path.string()}, dir_.Path() / "knotd.log");
  if (!daemon) {
    return std::unexpected("starting " + knotd + ": " + daemon.error().Text());
  }
  process_ = std::move(*daemon);
  return {};
}

// One deadline covers all zones together. It is checked after a query, so each zone reached is
// asked at least once.
std::expected<void, std::string> KnotServer::WaitReady(const std::vector<KnotZone>& zones) const {
  const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
  dnsclient::ExchangeOptions opts;
  opts.server = Address();
  opts.timeout = 200ms;
  for (const auto& z : zones) {
    const dnsclient::Question q{z.name, z.sign ? dnsclient::kTypeDNSKEY : dnsclient::kTypeSOA};
    for (;;) {
      // A daemon that has exited is reported at once instead of after the full wait.
      if (auto ended = process_.Ended()) {
        return std::unexpected("knotd ended while starting: " + *ended);
      }
      auto got = dnsclient::Exchange(q, opts);
      bool ready = got && !got->answers.empty();
      // A signed zone counts as ready only when an answer parses as a DNSKEY with the key-signing
      // flags; a zone-signing key alone is not enough.
      if (ready && z.sign) {
        ready = false;
        for (const auto& r : got->answers) {
          auto key = dnsclient::ParseDNSKEY(r);
          ready = ready || (key && key->flags == dnsclient::kDNSKEYFlagsKSK);
        }
      }
      if (ready) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return std::unexpected("zone " + z.name + " did not answer on " + Address() +
                               (got ? "" : ": " + got.error().Text()));
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  return {};
}

void KnotServer::Stop() { process_.Stop(kStopWithin); }

KnotServer::~KnotServer() { Stop(); }

std::string KnotServer::Address() const { return host_ + ":" + std::to_string(port_); }

std::string KnotServer::Log() const {
  std::ifstream in(dir_.Path() / "knotd.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// keymgr gets the configuration of the running server and so reads the same key database. A result
// is never an empty list: no DS line is an error.
std::expected<std::vector<KnotDS>, std::string> KnotServer::DS(std::string_view zone) const {
  const fs::path conf = dir_.Path() / ("run" + std::to_string(port_)) / "knot.conf";
  RunResult run = Run(FindProgram("keymgr"), {"-c", conf.string(), std::string(zone), "ds"});
  if (run.exit_status != 0) {
    return std::unexpected("keymgr ds: " + run.stderr_text + run.stdout_text);
  }
  // Lines read "signed.test. DS 33519 15 2 99f6...".
  std::vector<KnotDS> out;
  std::istringstream lines(run.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string owner;
    std::string type;
    KnotDS ds;
    // The line "signed.test. DS 33519 15 2 99f6..." gives key tag 33519, algorithm 15 and digest
    // type 2. A line with too few words, a word where a number belongs or another type is skipped.
    if (words >> owner >> type >> ds.key_tag >> ds.algorithm >> ds.digest_type >> ds.digest && type == "DS") {
      ds.digest = text::ToUpperASCII(ds.digest);
      out.push_back(std::move(ds));
    }
  }
  if (out.empty()) {
    return std::unexpected("keymgr ds printed no DS: " + run.stdout_text);
  }
  return out;
}

}  // namespace quorvane::test
