// ports and tls_cert: whether both servers listen, and what certificate the API server presents.
#include <arpa/inet.h>

#include <filesystem>

#include "build_settings.h"
#include "cmd/quorvane-test-local/checks.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"
#include "platform/tlsprobe/probe.h"

namespace quorvane::testlocal {
namespace {

// Both checks dial this numeric address, so no name lookup takes part and only the IPv4 loopback
// is tried; a server listening on ::1 alone counts as not listening.
constexpr std::string_view kLoopback = "127.0.0.1";

// The day is taken in UTC, so the printed date does not shift with the workstation's time zone; 5
// March 2031 comes out as 2031-03-05.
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
  // Both steps drop the remainder: 29 days and 23 hours is 719 hours, 719 / 24 gives 29, and the
  // renewal note appears; from 30 full days on the line is a plain pass. The note leaves the
  // verdict alone, so a certificate near its end still returns true.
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

// One match is enough: the exact DNS name localhost, or a loopback address among the IP entries.
// The name comparison is literal, so *.localhost does not count. Both lists are printed either
// way, so a failure shows what the certificate does name.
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

// ShellWord is `word` as a shell command line takes it: in single quotes unless it is plain.
std::string ShellWord(std::string_view word) {
  // The empty word is quoted as well, since without quotes it would vanish from the command line.
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-+=:@%,") ==
          std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (const char c : word) {
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// StoreHint says how `file` joins the system's trusted certificates on Debian, and that browsers keep
// stores of their own.
void StoreHint(console::Report& r, std::string_view lead, std::string_view file) {
  // `file` goes into the command as it stands, so the caller quotes a real path with ShellWord
  // first.
  r.Info(console::SprintfBlanked("%s: sudo cp %s /usr/local/share/ca-certificates/quorvane-localhost.crt", lead, file));
  r.Info("     && sudo update-ca-certificates (browsers keep their own stores: import it there too)");
}

}  // namespace

bool TestPorts(const Run& run) {
  console::Report& r = run.report;
  r.Header(console::SprintfBlanked("Service Ports  (API :%d  Static :%d)", run.api_port, run.static_port));
  bool all = true;
  // A closed port does not end the loop, so one run tells the state of both servers.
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
  // This handshake does not ask for verification, so a certificate the system distrusts can still
  // be read and described. The second handshake asks for it and settles only the question of
  // trust.
  auto leaf = tlsprobe::Handshake(kLoopback, run.api_port);
  if (!leaf) {
    r.Fail(
        console::SprintfBlanked("Cannot establish TLS connection to %s:%d: %v", kLoopback, run.api_port, leaf.error()));
    return false;
  }
  r.Info(console::SprintfBlanked("Subject : %s", leaf->subject));
  r.Info(console::SprintfBlanked("Issuer  : %s", leaf->issuer));
  // Both judgements run before their results are joined; in a single && expression an expired
  // certificate would hide the line about its names.
  const bool valid = JudgeValidity(r, *leaf);
  const bool named = JudgeNames(r, *leaf);

  auto trusted = tlsprobe::Handshake(kLoopback, run.api_port, {.verify = true});
  if (trusted) {
    r.Ok("Cert chain trusted by the OS — browsers & Outlook will accept it");
    return valid && named;
  }
  // The certificate the service made for itself in this home is one this client trusts for the local
  // service (the session token goes to it); browsers and mail clients still need it in a store of theirs.
  const std::filesystem::path own = run.client.OwnCertificate();
  // Reached only when the verified handshake failed. A match turns the trust failure into a pass,
  // but the dates and names judged above still decide the result.
  if (run.client.ServesOwnCertificate(run.ApiUrl("/health"))) {
    r.Ok(console::SprintfBlanked("Cert is this home's own %s — trusted here for the local service", own));
    r.Info(console::SprintfBlanked("Not in the OS store (%v): browsers and mail clients refuse it", trusted.error()));
    StoreHint(r, "To trust it", ShellWord(own.native()));
    return valid && named;
  }
  r.Fail(console::SprintfBlanked("Cert NOT trusted by the OS store: %v", trusted.error()));
#ifdef _WIN32
  if (leaf->SelfSigned()) {
    r.Info("Served cert is self-signed — the installer cert is not being used.");
    r.Info("Fix: delete ~/.quorvane/localhost.{crt,key,pfx} so the service serves");
    r.Info("     the ProgramFiles\\Quorvane cert (chained to Quorvane-RootCA).");
  } else {
    r.Info(console::SprintfBlanked("Issuer %q is not in the trusted root store.", leaf->issuer_common_name));
    r.Info(console::SprintfBlanked("Fix: run %s (installs Quorvane-RootCA).", build::kKeySetupScript));
  }
#else
  if (leaf->SelfSigned()) {
    r.Info(console::SprintfBlanked("Served cert is self-signed and not this home's %s;", own));
    r.Info("the service's start-up lines name the file it serves (FILE below).");
    StoreHint(r, "Fix", "FILE");
  } else {
    r.Info(console::SprintfBlanked("Issuer %q is not in the trusted root store.", leaf->issuer_common_name));
    StoreHint(r, "Fix: add the issuer's certificate (PEM)", "ISSUER.crt");
  }
#endif
  return false;
}

}  // namespace quorvane::testlocal
