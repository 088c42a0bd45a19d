// The tests of quorvane-test-local, one function each, in the order they run. Each prints its header and
// lines into the run's report and gives whether it passed; none of them stops the run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/quorvane-test-local/client.h"
#include "internal/console/report.h"

namespace quorvane::testlocal {

// Run is what every test sees: the ports, the home directory, the report and the client of the service.
struct Run {
  int api_port = 8080;
  int static_port = 8000;
  std::filesystem::path home;
  console::Report& report;
  ServiceClient& client;

  std::string ApiUrl(std::string_view path) const;
  std::string StaticUrl(std::string_view path) const;
};

// SignedFile is one entry of the sign reply as the client reads it.
struct SignedFile {
  std::string filename;
  std::string url;
  std::string content;  // base64 of the sidecar
};

// SignOutcome is what the sign test hands to the verify test: the entries and the text that was signed.
struct SignOutcome {
  bool passed = false;
  std::vector<SignedFile> files;
  std::string text;
};

bool TestLocalConfig(const Run& run);
bool TestKeyMatch(const Run& run);
bool TestPorts(const Run& run);
bool TestTLSCert(const Run& run);
bool TestHealth(const Run& run);
bool TestPlugins(const Run& run);
bool TestCORS(const Run& run);
bool TestStaticServer(const Run& run);
SignOutcome TestSign(const Run& run);
bool TestVerify(const Run& run, const SignOutcome& signed_outcome);
bool TestCleanup(const Run& run);

}  // namespace quorvane::testlocal
