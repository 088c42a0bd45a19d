// ports and tls_cert: whether both servers listen, and what certificate the API server presents.
#include <arpa/inet.h>

#include "build_settings.h"
#include "cmd/quorvane-test-local/checks.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/tlsprobe/probe.h"

namespace quorvane::testlocal {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

std::string Date(const text::Time& t) {
  const text::CivilTime c = t.UTC().Civil();
  return console::SprintfBlanked("%04d-%02d-%02d", c.year, c.month, c.day);
}

// ListText is a list as "[a b]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : " ") + items[i];
  }
  return out + "]";
}

bool IsLoopbackAddress(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1 &&
         (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
}

// JudgeValidity prints the validity line and tells whether the certificate is valid now.
bool JudgeValidity(console::Report& r, const tlsprobe::Leaf& leaf) {
  const text::Time now = text::Time::Now();
  if (now < leaf.not_before) {
    r.Fail(console::SprintfBlanked("Not yet valid (NotBefore %s)", Date(leaf.not_before)));
    return false;
  }
  if (now > leaf.not_after) {
    r.Fail(console::SprintfBlanked("EXPIRED on %s", Date(leaf.not_after)));
    return false;
  }
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(leaf.not_after.Sub(now)).count();
  const auto days = hours / 24;
  const std::string line = console::SprintfBlanked("Valid until %s (%d days left)", Date(leaf.not_after), days);
  if (days > 29) {
    r.Ok(line);
  } else {
    r.Info(line + " — renew soon");
  }
  return true;
}

bool JudgeNames(console::Report& r, const tlsprobe::Leaf& leaf) {
  bool covers = false;
  for (const std::string& name : leaf.dns_names) {
    covers = covers || name == "localhost";
  }
  for (const std::string& ip : leaf.ip_addresses) {
    covers = covers || IsLoopbackAddress(ip);
  }
  const std::string names =
      console::SprintfBlanked("(DNS=%s IP=%s)", ListText(leaf.dns_names), ListText(leaf.ip_addresses));
  if (covers) {
    r.Ok("SAN covers localhost  " + names);
  } else {
    r.Fail("SAN missing localhost/127.0.0.1  " + names);
  }
  return covers;
}

}  // namespace

bool TestPorts(const Run& run) {
  console::Report& r = run.report;
  r.Header(console::SprintfBlanked("Service Ports  (API :%d  Static :%d)", run.api_port, run.static_port));
  bool all = true;
  for (const auto& [label, port] : {std::pair{"API server", run.api_port}, std::pair{"Static server", run.static_port}}) {
    if (tlsprobe::Connect(kLoopback, port)) {
      r.Ok(console::SprintfBlanked("%s on port %d", label, port));
    } else {
      r.Fail(console::SprintfBlanked("%s not listening on port %d", label, port));
      all = false;
    }
  }
  if (!all) {
    r.Info("Start service: quorvane-service run");
  }
  return all;
}

bool TestTLSCert(const Run& run) {
  console::Report& r = run.report;
  r.Header("TLS Certificate (server cert trust + validity)");
  auto leaf = tlsprobe::Handshake(kLoopback, run.api_port);
  if (!leaf) {
    r.Fail(
        console::SprintfBlanked("Cannot establish TLS connection to %s:%d: %v", kLoopback, run.api_port, leaf.error()));
    return false;
  }
  r.Info(console::SprintfBlanked("Subject : %s", leaf->subject));
  r.Info(console::SprintfBlanked("Issuer  : %s", leaf->issuer));
  const bool valid = JudgeValidity(r, *leaf);
  const bool named = JudgeNames(r, *leaf);

  auto trusted = tlsprobe::Handshake(kLoopback, run.api_port, {.verify = true});
  if (trusted) {
    r.Ok("Cert chain trusted by the OS — browsers & Outlook will accept it");
    return valid && named;
  }
  r.Fail(console::SprintfBlanked("Cert NOT trusted by the OS store: %v", trusted.error()));
  if (leaf->SelfSigned()) {
    r.Info("Served cert is self-signed — the installer cert is not being used.");
    r.Info("Fix: delete ~/.quorvane/localhost.{crt,key,pfx} so the service serves");
    r.Info("     the ProgramFiles\\Quorvane cert (chained to Quorvane-RootCA).");
  } else {
    r.Info(console::SprintfBlanked("Issuer %q is not in the trusted root store.", leaf->issuer_common_name));
    r.Info(console::SprintfBlanked("Fix: run %s (installs Quorvane-RootCA).", build::kKeySetupScript));
  }
  return false;
}

}  // namespace quorvane::testlocal
