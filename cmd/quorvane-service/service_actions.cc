#include "cmd/quorvane-service/service_actions.h"

#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <thread>
#include <vector>

#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/service_env.h"
#include "cmd/quorvane-service/startup.h"
#include "internal/config/config.h"
#include "internal/config/home.h"
#include "internal/console/error_line.h"
#include "internal/servicefiles/rotating_file.h"
#include "platform/text/format.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
namespace sm = service_manager;

// A restart 10 s, 30 s and 60 s after the first, second and later crashes; the count starts again after a
// day without one.
const sm::RecoveryActions kRecovery{{10'000, 30'000, 60'000}, 86'400};

std::string StateName(sm::State state) {
  switch (state) {
    case sm::State::kStopped:
      return "STOPPED";
    case sm::State::kStartPending:
      return "START PENDING";
    case sm::State::kStopPending:
      return "STOP PENDING";
    case sm::State::kRunning:
      return "RUNNING";
    case sm::State::kContinuePending:
      return "CONTINUE PENDING";
    case sm::State::kPausePending:
      return "PAUSE PENDING";
    case sm::State::kPaused:
      return "PAUSED";
  }
  return "UNKNOWN";
}

// ServiceHome is the home the service is to serve: QUORVANE_HOME, else .quorvane in the user's home folder.
errors::Result<fs::path> ServiceHome(const ServiceActionContext& c) {
  fs::path home = Env(std::string(kHomeVariable).c_str());
  if (!home.empty()) {
    return home;
  }
  auto user_home = c.user_home();
  if (!user_home) {
    return std::unexpected(errors::Wrap(std::move(user_home.error()), "cannot determine home directory"));
  }
  return *user_home / ".quorvane";
}

// SystemdHint says how the service runs where there is no Windows service manager: the unit that --systemd
// prints, run as the user whose home it serves, with that home.
std::string SystemdHint(const ServiceActionContext& c) {
  const std::string user = c.user_name ? c.user_name() : std::string();
  const auto home = ServiceHome(c);
  return console::Sprintf(
      "  Here the service runs under systemd: save what 'quorvane-service --systemd' prints as\n"
      "  /etc/systemd/system/quorvane.service; run as the user whose home it serves, it names that user and "
      "home:\n"
      "    User=%s\n"
      "    Environment=QUORVANE_HOME=%s\n"
      "  then: systemctl daemon-reload && systemctl enable --now quorvane (and systemctl status quorvane)\n",
      user.empty() ? std::string("<your user name>") : user,
      home ? home->native() : std::string("<your home>/.quorvane"));
}

// Connect connects to the manager, or says why it cannot and gives none.
std::unique_ptr<sm::Connection> Connect(const ServiceActionContext& c) {
  auto manager = c.manager.Connect();
  if (!manager) {
    c.err << console::Sprintf("Error connecting to service manager: %v\n", manager.error().text)
          << (manager.error().NoManager() ? SystemdHint(c) : std::string("  Run as Administrator.\n"));
    return nullptr;
  }
  return std::move(*manager);
}

// Open opens the service. When it cannot, it prints `not_found` for a service that is not installed and
// "<failed>: <reason>" for any other failure (which must not pass for a missing service), and gives none.
std::unique_ptr<sm::Service> Open(const ServiceActionContext& c, sm::Connection& manager, std::string_view not_found,
                                  std::string_view failed) {
  auto service = manager.Open(kServiceName);
  if (!service) {
    if (service.error().NotFound()) {
      c.err << console::Sprintf(not_found, kServiceName);
    } else {
      c.err << console::Sprintf("%s: %v\n", failed, service.error().text);
    }
    return nullptr;
  }
  return std::move(*service);
}

sm::Registration ServiceRegistration(const fs::path& program) {
  sm::Registration r;
  r.name = kServiceName;
  r.display_name = kServiceDisplayName;
  r.description = kServiceDescription;
  r.type = sm::ServiceType::kOwnProcess;
  r.start = sm::StartType::kAutomatic;
  r.error_control = 0;
  r.command_line = ServiceCommandLine(program);
  return r;  // no group, dependencies, account (LocalSystem) or password
}

}  // namespace

// UserName is the name of the user this process runs as, or empty when the system does not say.
std::string UserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "";
}

std::string ServiceCommandLine(const fs::path& program) {
  const std::string path = program.string();
  if (!path.empty() && path.find_first_of(" \t\n\v\"") == std::string::npos) {
    return path;
  }
  // Inside quotes a run of backslashes is literal unless a quote follows it: then each backslash is
  // doubled, and the quote itself escaped.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char ch : path) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    if (ch == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted.push_back(ch);
    backslashes = 0;
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

ServiceActionContext SystemActionContext(sm::ServiceManager& manager) {
  return ServiceActionContext{
      .manager = manager,
      .out = std::cout,
      .err = std::cerr,
      .executable_path = []() -> errors::Result<fs::path> {
        if (auto exe = ExecutablePath()) {
          return *exe;
        }
        return std::unexpected(errors::New("cannot find the path of the running program"));
      },
      .user_home = []() -> errors::Result<fs::path> {
        // The folder the user's own programs take .quorvane from.
        const std::optional<std::string> home = config::internal::UserHomeDir();
        if (!home) {
          return std::unexpected(errors::New("neither HOME nor USERPROFILE is set"));
        }
        return fs::path(*home);
      },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .user_name = [] { return UserName(); },
  };
}

int HandleServiceAction(std::string_view action, const ServiceActionContext& c) {
  if (action == "install") {
    return InstallService(c);
  }
  if (action == "uninstall") {
    return UninstallService(c);
  }
  if (action == "start") {
    return StartService(c);
  }
  if (action == "stop") {
    return StopService(c);
  }
  if (action == "status") {
    return QueryStatus(c);
  }
  c.err << console::Sprintf("Unknown service action: %s\n", action);
  return 1;
}

int InstallService(const ServiceActionContext& c) {
  auto found = c.executable_path();
  std::error_code ec;
  const fs::path program = found ? fs::absolute(*found, ec) : fs::path();
  if (!found || ec) {
    console::PrintError(found ? errors::Newf("%s: %s", *found, ec.message()) : found.error(), c.err);
    return 1;
  }
  auto service_home = ServiceHome(c);
  if (!service_home) {
    console::PrintError(service_home.error(), c.err);
    return 1;
  }
  const fs::path home = *service_home;

  auto manager = Connect(c);
  if (!manager) {
    return 1;
  }
  if (auto existing = manager->Open(kServiceName)) {
    c.err << console::Sprintf("Service '%s' already installed. Uninstall first.\n", kServiceName);
    return 1;
  }
  auto service = manager->Create(ServiceRegistration(program));
  if (!service) {
    c.err << console::Sprintf("Error creating service: %v\n", service.error().text);
    return 1;
  }
  // Without recovery actions the service still runs; it is only not restarted after a crash.
  (void)(*service)->SetRecoveryActions(kRecovery);
  SetServiceEnv(c.manager, kServiceName, kHomeVariable, home.string());

  c.out << console::Sprintf("Service '%s' installed.\n", kServiceName)
        << console::Sprintf("  Binary:        %s\n", program) << "  Account:       LocalSystem\n"
        << console::Sprintf("  QUORVANE_HOME: %s\n", home)
        << console::Sprintf("  Log:           %s\n", servicefiles::LogFileIn(home)) << "  Start:         Automatic\n"
        << "\n"
        << "Commands:\n"
        << "  Start:     quorvane-service start\n"
        << "  Stop:      quorvane-service stop\n"
        << "  Status:    quorvane-service status\n"
        << "  Uninstall: quorvane-service uninstall\n";
  return 0;
}

int UninstallService(const ServiceActionContext& c) {
  auto manager = Connect(c);
  if (!manager) {
    return 1;
  }
  auto service = Open(c, *manager, "Service '%s' not found.\n", "Error deleting service");
  if (!service) {
    return 1;
  }
  // A service that is not running cannot be stopped; it is deleted all the same.
  (void)service->Stop();
  c.sleep(kUninstallStopWait);
  if (auto deleted = service->Delete(); !deleted) {
    c.err << console::Sprintf("Error deleting service: %v\n", deleted.error().text);
    return 1;
  }
  c.out << console::Sprintf("Service '%s' uninstalled.\n", kServiceName);
  return 0;
}

int StartService(const ServiceActionContext& c) {
  auto manager = Connect(c);
  if (!manager) {
    return 1;
  }
  auto service =
      Open(c, *manager, "Service '%s' not found. Run 'quorvane-service install' first.\n", "Error starting service");
  if (!service) {
    return 1;
  }
  if (auto started = service->Start(); !started) {
    c.err << console::Sprintf("Error starting service: %v\n", started.error().text);
    return 1;
  }
  c.out << console::Sprintf("Service '%s' started.\n", kServiceName);
  return 0;
}

int StopService(const ServiceActionContext& c) {
  auto manager = Connect(c);
  if (!manager) {
    return 1;
  }
  auto service = Open(c, *manager, "Service '%s' not found.\n", "Error stopping service");
  if (!service) {
    return 1;
  }
  if (auto stopped = service->Stop(); !stopped) {
    c.err << console::Sprintf("Error stopping service: %v\n", stopped.error().text);
    return 1;
  }
  c.out << console::Sprintf("Service '%s' stopped.\n", kServiceName);
  return 0;
}

int QueryStatus(const ServiceActionContext& c) {
  auto manager = Connect(c);
  if (!manager) {
    return 1;
  }
  auto service = manager->Open(kServiceName);
  if (!service) {
    if (service.error().NotFound()) {
      c.out << console::Sprintf("Service '%s': NOT INSTALLED\n", kServiceName);
      return 0;
    }
    c.err << console::Sprintf("Error querying service: %v\n", service.error().text);
    return 1;
  }
  auto status = (*service)->QueryStatus();
  if (!status) {
    c.err << console::Sprintf("Error querying service: %v\n", status.error().text);
    return 1;
  }
  const sm::ServiceConfig config = (*service)->QueryConfig().value_or(sm::ServiceConfig{});
  c.out << console::Sprintf("Service: %s\n", kServiceName) << console::Sprintf("  Display: %s\n", config.display_name)
        << console::Sprintf("  State:   %s\n", StateName(status->state))
        << console::Sprintf("  Binary:  %s\n", config.command_line)
        << console::Sprintf("  Account: %s\n", config.account)
        << console::Sprintf("  Log:     %s\n", ServiceLogPath(c.manager, kServiceName));
  if (status->state == sm::State::kRunning) {
    // The service is started without flags: its ports come from config.json of its own home.
    fs::path home = GetServiceEnv(c.manager, kServiceName, kHomeVariable);
    if (home.empty()) {
      home = config::QuorvaneDir();
    }
    const auto cfg = ServiceConfig(home);
    const Ports ports = ResolvePorts(0, 0, cfg ? &*cfg : nullptr);
    c.out << console::Sprintf("  PID:     %d\n", status->process_id)
          << console::Sprintf("  API:     https://127.0.0.1:%d\n", ports.api)
          << console::Sprintf("  Static:  https://127.0.0.1:%d\n", ports.statics);
  }
  return 0;
}

}  // namespace quorvane::service
