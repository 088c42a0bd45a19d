#include "test/pebble_harness.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/dns/exchange.h"
#include "platform/http/http.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "test/testing.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: under the sanitizers on a loaded machine a Go program can take seconds to come up.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kRequestTimeout = std::chrono::seconds(10);

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Local(int port) { return text::Sprintf("127.0.0.1:%d", port); }

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }

}  // namespace

errors::Result<std::unique_ptr<PebbleServer>> PebbleServer::Start(const PebbleOptions& options) {
  std::unique_ptr<PebbleServer> server(new PebbleServer());
  auto tls = WriteTestTls(server->dir_.Path());
  if (!tls) {
    return std::unexpected(errors::Wrap(std::move(tls.error()), "making test certificates"));
  }
  server->tls_ = std::move(*tls);
  auto launched = StartOnFreePorts(
      [&](bool) {
        auto status = server->Launch(options);
        if (!status) {
          server->pebble_.Stop();
          server->chall_.Stop();
        }
        return status;
      },
      [&](const errors::Status& s) { return !s && SaysAddressInUse(server->Log()); });
  if (!launched) {
    return std::unexpected(std::move(launched.error()));
  }
  return server;
}

errors::Status PebbleServer::Launch(const PebbleOptions& options) {
  std::set<int> ports;
  while (ports.size() < 4) {
    ports.insert(FreePort());
  }
  auto it = ports.begin();
  acme_port_ = *it++;
  management_port_ = *it++;
  dns_port_ = *it++;
  chall_management_port_ = *it++;
  const fs::path& dir = dir_.Path();

  auto chall = Daemon::Spawn({std::string(kChallTestSrvPath), "-dns01", Local(dns_port_), "-http01", "", "-https01", "",
                              "-tlsalpn01", "", "-management", Local(chall_management_port_)},
                             dir / "challtestsrv.log");
  if (!chall) {
    return std::unexpected(std::move(chall.error()));
  }
  chall_ = std::move(*chall);

  const json::Value config = json::Value::MakeObject({{"pebble", json::Value::MakeObject({
      {"listenAddress", json::Value::String(Local(acme_port_))},
      {"managementListenAddress", json::Value::String(Local(management_port_))},
      {"certificate", Str(tls_.cert_file.native())},
      {"privateKey", Str(tls_.key_file.native())},
      {"httpPort", json::Value::Int(5002)},
      {"tlsPort", json::Value::Int(5001)},
      {"ocspResponderURL", Str("")},
      {"externalAccountBindingRequired", json::Value::Bool(false)},
  })}});
  {
    std::ofstream out(dir / "pebble.json", std::ios::binary | std::ios::trunc);
    out << json::WriteIndented(config) << "\n";
    if (!out.flush()) {
      return errors::Failf("writing %s", dir / "pebble.json");
    }
  }
  auto pebble = Daemon::Spawn({std::string(kPebblePath), "-config", (dir / "pebble.json").native(), "-dnsserver",
                               Local(dns_port_)},
                              dir / "pebble.log",
                              EnvVars{"PEBBLE_VA_NOSLEEP=1",
                                      text::Sprintf("PEBBLE_WFE_NONCEREJECT=%d", options.nonce_reject_percent),
                                      text::Sprintf("PEBBLE_AUTHZREUSE=%d", options.authz_reuse_percent)});
  if (!pebble) {
    return std::unexpected(std::move(pebble.error()));
  }
  pebble_ = std::move(*pebble);

  const auto give_up = Clock::now() + kStartTimeout;
  bool dns_ready = false;
  for (;;) {
    if (auto ended = chall_.Ended()) {
      return errors::Failf("pebble-challtestsrv %s: %s", *ended, Log());
    }
    if (auto ended = pebble_.Ended()) {
      return errors::Failf("pebble %s: %s", *ended, Log());
    }
    if (!dns_ready && chall_.Holds(chall_management_port_) && chall_.Holds(dns_port_, /*udp=*/true)) {
      dnsclient::ExchangeOptions opts;
      opts.server = DnsAddress();
      opts.timeout = std::chrono::milliseconds(200);
      dns_ready = dnsclient::Exchange({.name = "ready.test.", .type = dnsclient::kTypeTXT}, opts).has_value();
    }
    if (dns_ready && pebble_.Holds(acme_port_) && pebble_.Holds(management_port_)) {
      http::Request r;
      r.timeout = kRequestTimeout;
      r.ca_file = tls_.ca_file.native();
      if (auto dir_answer = http::Get(DirectoryUrl(), r); dir_answer && dir_answer->status == 200) {
        return {};
      }
    }
    if (Clock::now() >= give_up) {
      return errors::Failf("pebble did not answer within %v: %s", kStartTimeout, Log());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

PebbleServer::~PebbleServer() {
  pebble_.Stop();
  chall_.Stop();
}

std::string PebbleServer::DirectoryUrl() const { return text::Sprintf("https://127.0.0.1:%d/dir", acme_port_); }

std::string PebbleServer::DnsAddress() const { return Local(dns_port_); }

errors::Status PebbleServer::Manage(std::string_view path, std::string_view body) const {
  http::Request r;
  r.timeout = kRequestTimeout;
  r.allow_loopback_http = true;
  const std::string url = text::Sprintf("http://%s%s", Local(chall_management_port_), path);
  auto answer = http::Post(url, std::string(body), r);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->status != 200) {
    return errors::Failf("%s: HTTP %d %s", url, answer->status, answer->body);
  }
  return {};
}

errors::Status PebbleServer::SetTXT(std::string_view host, std::string_view value) const {
  return Manage("/set-txt", json::WriteCompact(json::Value::MakeObject({{"host", Str(host)}, {"value", Str(value)}})));
}

errors::Status PebbleServer::ClearTXT(std::string_view host) const {
  return Manage("/clear-txt", json::WriteCompact(json::Value::MakeObject({{"host", Str(host)}})));
}

errors::Status PebbleServer::SetCNAME(std::string_view host, std::string_view target) const {
  return Manage("/set-cname",
                json::WriteCompact(json::Value::MakeObject({{"host", Str(host)}, {"target", Str(target)}})));
}

errors::Status PebbleServer::ClearCNAME(std::string_view host) const {
  return Manage("/clear-cname", json::WriteCompact(json::Value::MakeObject({{"host", Str(host)}})));
}

errors::Status PebbleServer::SetServfail(std::string_view host) const {
  return Manage("/set-servfail", json::WriteCompact(json::Value::MakeObject({{"host", Str(host)}})));
}

errors::Result<std::string> PebbleServer::RootPem() const {
  http::Request r;
  r.timeout = kRequestTimeout;
  r.ca_file = tls_.ca_file.native();
  auto answer = http::Get(text::Sprintf("https://%s/roots/0", Local(management_port_)), r);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->status != 200) {
    return errors::Failf("pebble's roots/0: HTTP %d", answer->status);
  }
  return std::move(answer->body);
}

std::string PebbleServer::Log() const {
  return ReadAll(dir_.Path() / "challtestsrv.log") + ReadAll(dir_.Path() / "pebble.log");
}

}  // namespace quorvane::test
