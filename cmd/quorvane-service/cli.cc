#include "cmd/quorvane-service/cli.h"

#include <signal.h>

#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/run.h"
#include "cmd/quorvane-service/service_actions.h"
#include "cmd/quorvane-service/service_mode.h"
#include "cmd/quorvane-service/state.h"
#include "internal/config/config.h"
#include "internal/console/console.h"
#include "internal/console/safe_text.h"
#include "platform/service_manager/service_manager.h"
#include "platform/text/format.h"

namespace quorvane::service {
namespace {

constexpr std::string_view kUsage = R"(Quorvane Service v%s — Plugin API Server

Usage: quorvane-service <action> [flags]

Actions:
  run                    Start the service (foreground)
  install                Install as a service (Windows service / macOS LaunchAgent)
  start                  Start the service
  stop                   Stop the service
  status                 Show service status
  uninstall              Remove the service
  --systemd              Print systemd unit file

Flags (for 'run'):
  --api-port PORT        API server port (default: 8080 or config.json)
  --static-port PORT     Static file server port (default: 8000 or config.json)

Configuration in ~/.quorvane/config.json:
  "service": { "apiPort": 8080, "staticPort": 8000, "syncIntervalMinutes": 15 }

On a business member's machine the service also polls the organisation
every syncIntervalMinutes (default 15, minimum 5) and installs the shared
profiles granted to this member. POST /sync on the API port runs a pass now.
)";

constexpr std::string_view kUnit = R"([Unit]
Description=Quorvane Universal Signing Service
After=network.target

[Service]
ExecStart=%s run
Restart=on-failure
RestartSec=10
User=%s
%s
LimitNOFILE=%d
TasksMax=%d

[Install]
WantedBy=multi-user.target
)";

// What the unit lets the service hold: enough open files and tasks for the most connections it serves at
// once (connection_settings.h), with room for the rest.
constexpr int kUnitOpenFiles = 8192;
constexpr int kUnitTasks = 1536;

// HomeAssignment is the unit's line that gives the service its home: "%" doubled, as systemd reads it as
// a specifier, and the assignment quoted when the path has a blank, a quote or a backslash.
std::string HomeAssignment(const std::string& home) {
  std::string value = "QUORVANE_HOME=";
  bool quote = false;
  for (char c : home) {
    quote = quote || c == ' ' || c == '\t' || c == '"' || c == '\\';
    if (c == '%') {
      value += "%%";
    } else if (c == '"' || c == '\\') {
      value += '\\';
      value += c;
    } else {
      value += c;
    }
  }
  return quote ? "Environment=\"" + value + "\"" : "Environment=" + value;
}

void Write(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace

void PrintUsage(std::FILE* out) { Write(out, text::Sprintf(kUsage, kVersion)); }

void PrintSystemdUnit(std::FILE* out) {
  const auto exe = ExecutablePath();
  Write(out, text::Sprintf(kUnit, exe ? exe->native() : std::string(), UserName(),
                           HomeAssignment(config::QuorvaneDir().native()), kUnitOpenFiles, kUnitTasks));
}

int Main(std::span<const std::string> args) {
  // A standard error or peer that has gone away must fail a write, not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  const auto manager = service_manager::SystemServiceManager();
  if (args.empty()) {
    if (manager->StartedByServiceManager()) {
      return RunAsWindowsService(*manager);
    }
    PrintUsage(stderr);
    console::HoldForExit();
    return 1;
  }
  const std::string& action = args[0];
  if (action == "run") {
    return RunServer(args.subspan(1));
  }
  if (action == "install" || action == "uninstall" || action == "start" || action == "stop" || action == "status") {
    return HandleServiceAction(action, SystemActionContext(*manager));
  }
  if (action == "--systemd") {
    PrintSystemdUnit(stdout);
    return 0;
  }
  if (action == "help" || action == "-h" || action == "--help") {
    PrintUsage(stderr);
    return 0;
  }
  if (action == "-v" || action == "--version") {
    Write(stdout, text::Sprintf("quorvane-service v%s\n", kVersion));
    return 0;
  }
  Write(stderr, console::Sprintf("Unknown action: %s\n", action));
  PrintUsage(stderr);
  return 1;
}

}  // namespace quorvane::service
