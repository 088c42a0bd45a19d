// The few operations of the Windows service control manager, the service's registry key and the service
// dispatcher that `quorvane-service` needs to install, control and run itself as a Windows service.
//
// This header and the Windows implementation use only the standard library (and, in the implementation,
// the Win32 API), so that they build with MinGW-w64 as well as with the project's own compiler. Texts are
// UTF-8; the Windows implementation converts them to and from UTF-16 at the system boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::service_manager {

// System error codes the callers and the fake need to tell apart (the Win32 values).
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// Error is a failure of this layer: the system's error code (0 where the system gave none) and its text.
struct Error {
  std::uint32_t code = 0;
  std::string text;

  // NotFound tells whether the named service is not installed.
  bool NotFound() const { return code == kErrorServiceDoesNotExist; }
  // NoManager tells whether this system has no service control manager at all (not Windows).
  bool NoManager() const { return code == kErrorCallNotImplemented; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The service states as the manager reports them. Other values may arrive and are kept as they are.
enum class State : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Controls a service may accept (bits of StatusReport::accepted_controls).
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

enum class ServiceType : std::uint32_t { kOwnProcess = 0x10 };
enum class StartType : std::uint32_t { kAutomatic = 2 };

// Registration is what the manager records for a new service.
struct Registration {
  std::string name;
  std::string display_name;
  std::string description;
  ServiceType type = ServiceType::kOwnProcess;
  StartType start = StartType::kAutomatic;
  std::uint32_t error_control = 0;  // 0: errors at start are ignored
  std::string command_line;         // the program and its arguments, quoted as the command line needs
  std::string load_order_group;     // empty: none
  std::vector<std::string> dependencies;
  std::string account;   // empty: the LocalSystem account
  std::string password;  // empty: none
};

// RecoveryActions restart the service after its process ends without reporting it stopped: the first
// failure waits restart_delays_ms[0], the second [1], later ones the last; the count starts again after
// reset_period_s seconds without failure.
struct RecoveryActions {
  std::vector<std::uint32_t> restart_delays_ms;
  std::uint32_t reset_period_s = 0;
};

// ServiceStatus is the current state of an installed service and its process (0 when none runs).
struct ServiceStatus {
  State state = State::kStopped;
  std::uint32_t process_id = 0;
};

// ServiceConfig is what the manager holds for an installed service.
struct ServiceConfig {
  std::string display_name;
  std::string command_line;
  std::string account;  // "LocalSystem" for a service registered without one
};

// Service is an open handle on one installed service; it is closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Status SetRecoveryActions(const RecoveryActions& actions) = 0;
  // Delete marks the service for deletion; the manager removes it once it is stopped and every handle on
  // it is closed.
  virtual Status Delete() = 0;
  // Start asks the manager to start the service with no arguments; it does not wait for it to run.
  virtual Status Start() = 0;
  // Stop sends the Stop control; it does not wait for the service to stop.
  virtual Status Stop() = 0;
  virtual Result<ServiceStatus> QueryStatus() = 0;
  virtual Result<ServiceConfig> QueryConfig() = 0;
};

// Connection is an open connection to the service control manager; it is closed when destroyed.
class Connection {
 public:
  virtual ~Connection() = default;
  // Open opens the installed service `name`; a service that is not installed fails with NotFound().
  virtual Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // Create registers a new service; one of that name already installed fails with kErrorServiceExists.
  virtual Result<std::unique_ptr<Service>> Create(const Registration& registration) = 0;
};

enum class KeyAccess { kRead, kWrite };

// RegistryKey is the open registry key of one service; it is closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // ReadList reads the list of texts `value` (missing: kErrorFileNotFound).
  virtual Result<std::vector<std::string>> ReadList(std::string_view value) = 0;
  // WriteList writes `entries` as the list of texts `value`, replacing what was there.
  virtual Status WriteList(std::string_view value, std::span<const std::string> entries) = 0;
};

// What the manager asks of a running service.
enum class Control {
  kStop,
  kShutdown,
  kInterrogate,
  kOther,  // pause, continue, parameter changes and the rest
};

// StatusReport is what a service tells the manager about itself.
struct StatusReport {
  State state = State::kStopped;
  std::uint32_t accepted_controls = 0;

  bool operator==(const StatusReport&) const = default;
};

// ChangeRequest is one request of the manager: the control, its system code, and the status last
// reported, which an Interrogate asks to hear again.
struct ChangeRequest {
  Control control = Control::kOther;
  std::uint32_t code = 0;
  StatusReport current;
};

// Channel joins a running service to the manager.
class Channel {
 public:
  virtual ~Channel() = default;
  // Receive waits for the next request of the manager.
  virtual ChangeRequest Receive() = 0;
  // Report tells the manager the service's state and the controls it accepts.
  virtual void Report(const StatusReport& report) = 0;
};

// ExitCode is what a service ends with: a system code, or with service_specific set a code of its own.
struct ExitCode {
  bool service_specific = false;
  std::uint32_t code = 0;

  bool operator==(const ExitCode&) const = default;
};

// Handler is the service's side: Execute runs the service until it is to stop; the dispatcher then
// reports it stopped with the exit code.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual ExitCode Execute(std::span<const std::string> arguments, Channel& channel) = 0;
};

// ServiceManager is the system's service control manager, the services' registry keys and the service
// dispatcher of this process.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Connect connects to the manager of the local machine with full rights (an administrator's).
  virtual Result<std::unique_ptr<Connection>> Connect() = 0;
  // OpenServiceKey opens the registry key of the service `name` (missing: kErrorFileNotFound).
  virtual Result<std::unique_ptr<RegistryKey>> OpenServiceKey(std::string_view name, KeyAccess access) = 0;
  // StartedByServiceManager tells whether the manager started this process as a service.
  virtual bool StartedByServiceManager() = 0;
  // RunDispatcher runs `handler` as the service `name` and returns once it has stopped.
  virtual Status RunDispatcher(std::string_view name, Handler& handler) = 0;
};

// SystemServiceManager is this system's manager. On Windows it is the service control manager; elsewhere
// there is none: Connect, OpenServiceKey and RunDispatcher fail with the reason (an Error that says
// NoManager) and StartedByServiceManager is false.
std::unique_ptr<ServiceManager> SystemServiceManager();

}  // namespace quorvane::service_manager
