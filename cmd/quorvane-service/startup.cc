#include "cmd/quorvane-service/startup.h"

#include <malloc.h>

#include "cmd/quorvane-service/api.h"
#include "cmd/quorvane-service/cert.h"
#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/middleware.h"
#include "cmd/quorvane-service/signed_dir.h"
#include "cmd/quorvane-service/static_files.h"
#include "cmd/quorvane-service/sync.h"
#include "cmd/quorvane-service/token.h"
#include "internal/config/environment.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

// Every request makes and frees buffers of a megabyte and more (its body, the verifier's read buffer) on
// many threads at once. With glibc's defaults each is mapped and unmapped, or its arena trimmed, every
// time: page faults to zero it again and TLB shootdowns across all threads, which showed as a long tail of
// request latency. Buffers below 4 MiB stay on the heap instead, and free memory goes back to the system
// only above 64 MiB. Larger ones (a body of up to 10 MiB held whole) are mapped on their own: kept in an
// arena, each thread's arena would hold on to them long after a burst of large uploads, since an arena
// other than the first gives back only what lies above its trim threshold.
void KeepRequestBuffersOnTheHeap() {
  (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// Listen binds one server and starts its listener thread; failing either is fatal.
void StartListener(https::Server& server, std::thread& thread, const char* name) {
  if (auto listened = server.Listen(); !listened) {
    Fatalf("%s server error: %v%s", name, listened.error(), PortInUseHint(listened.error()));
  }
  thread = std::thread([&server, name] {
    if (auto served = server.Serve(); !served) {
      Fatalf("%s server error: %v%s", name, served.error(), PortInUseHint(served.error()));
    }
  });
}

}  // namespace

Ports ResolvePorts(std::int64_t api_flag, std::int64_t static_flag, const config::Config* cfg) {
  Ports p;
  p.api = api_flag > 0 ? static_cast<int>(api_flag) : kDefaultAPIPort;
  p.statics = static_flag > 0 ? static_cast<int>(static_flag) : kDefaultStaticPort;
  if (cfg != nullptr && cfg->service) {
    if (p.api == kDefaultAPIPort && cfg->service->api_port > 0) {
      p.api = static_cast<int>(cfg->service->api_port);
    }
    if (p.statics == kDefaultStaticPort && cfg->service->static_port > 0) {
      p.statics = static_cast<int>(cfg->service->static_port);
    }
  }
  return p;
}

std::optional<config::Config> ServiceConfig(const fs::path& home) {
  auto cfg = config::Load(home / config::kConfigFileName);
  if (!cfg) {
    return std::nullopt;
  }
  return std::move(*cfg);
}

std::string PortInUseHint(const errors::Error& err) {
  if (!https::IsAddressInUse(err)) {
    return "";
  }
  return " \xE2\x80\x94 is the Quorvane service already running? Check with 'quorvane-service status'; stop it "
         "with 'quorvane-service stop' before using 'run'";
}

void StartServers(ServiceState& s) {
  KeepRequestBuffersOnTheHeap();
  s.home = config::QuorvaneDir();

  // 1-2. Ports: flags, defaults, config.json.
  const auto cfg = ServiceConfig(s.home);
  const Ports ports = ResolvePorts(s.api_port, s.static_port, cfg ? &*cfg : nullptr);
  s.api_port = ports.api;
  s.static_port = ports.statics;

  // 3. The staging directory of signed sidecars, private to this user.
  const fs::path signed_dir = SignedDirPath();
  if (auto prepared = PrepareSignedDir(signed_dir); prepared) {
    s.signed_dir = signed_dir;
  } else {
    Logf("Warning: signed files are not staged for download: %v", prepared.error());
  }

  // 4-6. Certificate, plug-ins, session token.
  std::optional<ServerCert> cert = LoadServerCert(DefaultCertSearch());
  std::optional<fs::path> exe_dir;
  if (auto exe = ExecutablePath()) {
    exe_dir = exe->parent_path();
  }
  std::optional<fs::path> program_files;
  if (fs::path pf = Env("ProgramFiles"); pf.is_absolute()) {
    program_files = pf;
  }
  s.plugins = BuildPluginRegistry(s.static_port, exe_dir, program_files);
  s.session_token = GenerateSessionToken(s.home);

  // 7. Environment.
  config::EnvironmentResolution so_far;
  auto env = config::ResolveEnvironment(&so_far);
  if (!env) {
    Logf("WARNING: environment: %v", env.error());
  }
  const config::EnvironmentResolution& resolved = env ? *env : so_far;
  s.environment = std::string(resolved.environment.String());

  // 8. The start-up lines.
  Logf("Quorvane Service v%s", kVersion);
  Logf("  Env:    %s (%s)", s.environment, resolved.source);
  Logf("  API:    https://127.0.0.1:%d", s.api_port);
  Logf("  Static: https://127.0.0.1:%d", s.static_port);
  Logf("  Signed: %s", signed_dir);
  if (cert && !cert->source.empty()) {
    Logf("  TLS:    %s", cert->source);
  }
  Logf("  Plugins: %d registered", s.plugins.size());

  // 9. The member sync loop.
  StartSyncLoop(s);

  // 10-11. Routes and their wrappers.
  RegisterAPIRoutes(s.api_router, s);
  https::Handler api =
      https::Chain({CorsMiddleware, LoggingMiddleware, AuthMiddleware(s.session_token)}, s.api_router.AsHandler());
  s.static_router.HandleAll(HandleStaticRequest(s.signed_dir, s.plugins));
  https::Handler statics = https::Chain({CorsMiddleware}, s.static_router.AsHandler());

  // 12-13. TLS.
  if (!cert) {
    Fatal(
        "TLS cert not available and auto-generation failed. Expected localhost.crt+localhost.key (or "
        "localhost.pfx) in the install dir or ~/.quorvane.");
  }
  auto api_server = https::Server::Create({.host = "127.0.0.1", .port = s.api_port}, cert->cert, std::move(api));
  auto static_server =
      https::Server::Create({.host = "127.0.0.1", .port = s.static_port}, cert->cert, std::move(statics));
  if (!api_server || !static_server) {
    Fatalf("TLS setup failed: %v", api_server ? static_server.error() : api_server.error());
  }
  s.api_server = std::move(*api_server);
  s.static_server = std::move(*static_server);
  Logf("TLS enabled: %s", cert->source);

  // 15. One listener thread per server.
  StartListener(*s.api_server, s.api_thread, "API");
  StartListener(*s.static_server, s.static_thread, "Static");
}

void StopServers(ServiceState& s) {
  Log("Shutting down...");
  s.stop.Close();
  CleanupSessionToken(s.home);
  if (s.api_server) {
    s.api_server->Close();
  }
  if (s.static_server) {
    s.static_server->Close();
  }
  for (std::thread* t : {&s.api_thread, &s.static_thread}) {
    if (t->joinable()) {
      t->join();
    }
  }
  StopSyncLoop(s);
}

}  // namespace quorvane::service
