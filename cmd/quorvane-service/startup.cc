#include "cmd/quorvane-service/startup.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/quorvane-service/api.h"
#include "cmd/quorvane-service/cert.h"
#include "cmd/quorvane-service/connection_settings.h"
#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/middleware.h"
#include "cmd/quorvane-service/signed_dir.h"
#include "cmd/quorvane-service/static_files.h"
#include "cmd/quorvane-service/sync.h"
#include "cmd/quorvane-service/token.h"
#include "internal/config/environment.h"
#include "internal/dns/check.h"
#include "internal/servicefiles/request_dir.h"
#include "internal/verifier/options.h"
#include "platform/files/temp_folder.h"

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
//
// That threshold is as large as such an arena can grow, so an arena other than the first never gives back
// the free space at its top, and giving memory back by hand (malloc_trim) leaves that space alone too. With
// glibc's default of up to eight arenas a core, hundreds of connections spread over a hundred arenas, each
// keeping what its share of them touched: 18 to 26 MiB stayed after 300 connections had ended. Two arenas
// keep what a burst leaves to a few MiB (mostly under 2; one arena, the first alone, none of it), and
// /health with 64 busy connections served as many requests a second as with a hundred arenas (one arena:
// a twenty-fifth fewer, its lock shared by every thread).
void KeepRequestBuffersOnTheHeap() {
  (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  (void)::mallopt(M_ARENA_MAX, 2);
}

// ServerOptionsFor gives a server on `port` the connection settings, its own log lines and what it does
// with the heads it refuses.
https::ServerOptions ServerOptionsFor(int port, const ConnectionSettings& c, std::size_t max_connections,
                                      https::Handler refused, std::string name) {
  return https::ServerOptions{
      .host = "127.0.0.1",
      .port = port,
      .handshake_timeout = c.handshake_timeout,
      .first_request_timeout = c.first_request_timeout,
      .head_timeout = c.head_timeout,
      .max_connections = max_connections,
      .log = [name = std::move(name)](const std::string& line) { Logf("%s server: %s", name, line); },
      .refused = std::move(refused),
  };
}

// Listen binds one server; failing is fatal, before anything of the home is written.
void Listen(https::Server& server, const char* name) {
  if (auto listened = server.Listen(); !listened) {
    Fatalf("%s server error: %v%s", name, listened.error(), PortInUseHint(listened.error()));
  }
}

// Serve starts the listener thread of a bound server; a failure there is fatal too.
void Serve(https::Server& server, std::thread& thread, const char* name) {
  thread = std::thread([&server, name] {
    if (auto served = server.Serve(); !served) {
      Fatalf("%s server error: %v%s", name, served.error(), PortInUseHint(served.error()));
    }
  });
}

// HolderLine is what the service lock tells a second service of this one.
std::string HolderLine(int api_port, int static_port) {
  return text::Sprintf("pid %d, API port %d, static port %d\n", ::getpid(), api_port, static_port);
}

// TakeServiceLock keeps a second service off the home before it writes anything there. A home that cannot
// hold the lock (one that does not exist) is no reason not to serve.
void TakeServiceLock(ServiceState& s) {
  auto lock = config::ServiceLock::Take(s.home, HolderLine(s.api_port, s.static_port));
  if (lock) {
    s.lock = std::move(*lock);
    return;
  }
  const auto* running = errors::Find<config::ServiceRunning>(lock.error());
  if (running == nullptr) {
    Logf("Warning: a second service on this home would not be stopped: %v", lock.error());
    return;
  }
  int pid = 0;
  int api = 0;
  int statics = 0;
  if (std::sscanf(running->holder.c_str(), "pid %d, API port %d, static port %d", &pid, &api, &statics) != 3) {
    Fatalf("Error: %v; stop it before starting another", lock.error());
  }
  Fatalf("Error: %v: pid %d, API port %d, static port %d; stop it before starting another (Ctrl+C where it "
         "runs, or kill %d)",
         lock.error(), pid, api, statics, pid);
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
#ifdef _WIN32
  return " \xE2\x80\x94 is the Quorvane service already running? Check with 'quorvane-service status'; stop it "
         "with 'quorvane-service stop' before using 'run'";
#else
  // A service of this home is caught by the service lock before it gets here; the port is another
  // program's, or a service's of another home. The Windows service commands do not work here.
  return " \xE2\x80\x94 is another program, or a Quorvane service of another home, using the port? Find it with "
         "'ss -ltnp'; stop it, or choose other ports with --api-port and --static-port";
#endif
}

void StartServers(ServiceState& s) {
  KeepRequestBuffersOnTheHeap();
  s.home = config::QuorvaneDir();

  // 1-2. Ports: flags, defaults, config.json.
  const auto cfg = ServiceConfig(s.home);
  const Ports ports = ResolvePorts(s.api_port, s.static_port, cfg ? &*cfg : nullptr);
  s.api_port = ports.api;
  s.static_port = ports.statics;
  TakeServiceLock(s);

  // 3. The staging directory of signed sidecars, private to this user.
  const fs::path signed_dir = SignedDirPath();
  if (auto prepared = PrepareSignedDir(signed_dir); prepared) {
    s.signed_dir = signed_dir;
  } else {
    Logf("Warning: signed files are not staged for download: %v", prepared.error());
  }

  // The request folders of earlier runs that were killed mid-request, with the uploaded documents in them.
  const int left = servicefiles::RemoveLeftRequestDirs(servicefiles::kServiceRequestPrefixes);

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
  s.session_token = GenerateSessionToken();  // written to the home once both ports are held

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
  // Said once here, and again in the verdict of every verification whose DNS checks it leaves unanswered.
  if (const dns::Options dns_options = dns::OptionsFromEnvironment(); !dns_options.resolver_problem.empty()) {
    Logf("Warning: %s; DNS checks cannot be made and verdicts will say so", dns_options.resolver_problem);
  }
  if (const std::string deadline_problem = verifier::DeadlineProblem(); !deadline_problem.empty()) {
    Logf("Warning: %s", deadline_problem);
  }
  if (left > 0) {
    Logf("  Removed: %d request folder(s) an earlier run left in %s", left, files::SystemTempDir());
  }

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
  // Heads refused before any route get what the routes' replies get: CORS on both, the log line on the API.
  const ConnectionSettings connections = ConnectionSettingsFromEnvironment();
  auto api_server = https::Server::Create(
      ServerOptionsFor(s.api_port, connections, connections.api_connections, RefusedHeads(true), "API"),
      cert->cert, std::move(api));
  auto static_server = https::Server::Create(
      ServerOptionsFor(s.static_port, connections, connections.static_connections, RefusedHeads(false), "Static"),
      cert->cert, std::move(statics));
  if (!api_server || !static_server) {
    Fatalf("TLS setup failed: %v", api_server ? static_server.error() : api_server.error());
  }
  s.api_server = std::move(*api_server);
  s.static_server = std::move(*static_server);

  // 14-15. Both ports, then the token file that clients find the service by, then one listener thread per
  // server. A start that cannot bind a port ends before the token file, which belongs to the service that
  // holds them; "TLS enabled" says that the file is there.
  Listen(*s.api_server, "API");
  Listen(*s.static_server, "Static");
  WriteSessionToken(s.home, s.session_token);
  Logf("TLS enabled: %s", cert->source);
  Serve(*s.api_server, s.api_thread, "API");
  Serve(*s.static_server, s.static_thread, "Static");
}

void StopServers(ServiceState& s) {
  Log("Shutting down...");
  s.stop.Close();
  CleanupSessionToken(s.home, s.session_token);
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
  s.lock.reset();
}

}  // namespace quorvane::service
