// FakeServiceManager: an in-memory service control manager, registry and dispatcher for tests. It records
// every call with its arguments, moves services through the manager's states, and can be told to fail any
// operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager/service_manager.h"

namespace quorvane::service_manager {

// The manager's texts for the errors the fake gives.
Error ServiceExistsError();
Error ServiceNotFoundError();
Error AlreadyRunningError();
Error NotActiveError();
Error CannotAcceptControlError();
Error MarkedForDeleteError();
Error AccessDeniedError();
Error FileNotFoundError();

class FakeServiceManager final : public ServiceManager {
 public:
  // The operations a failure switch can be set for.
  enum class Op {
    kConnect,
    kOpen,
    kCreate,
    kSetRecoveryActions,
    kDelete,
    kStart,
    kStop,
    kQueryStatus,
    kQueryConfig,
    kOpenKey,
    kReadList,
    kWriteList,
    kRunDispatcher,
  };

  // An installed service as the fake's manager holds it.
  struct Installed {
    Registration registration;
    std::optional<RecoveryActions> recovery;
    State state = State::kStopped;
    std::uint32_t process_id = 0;
    bool marked_for_deletion = false;
    int open_handles = 0;
  };

  FakeServiceManager() = default;
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  // ServiceManager.
  Result<std::unique_ptr<Connection>> Connect() override;
  Result<std::unique_ptr<RegistryKey>> OpenServiceKey(std::string_view name, KeyAccess access) override;
  bool StartedByServiceManager() override;
  // RunDispatcher runs the handler's Execute on a thread of its own with the start arguments, feeds it the
  // controls sent with Send, records its reports, then reports the service stopped.
  Status RunDispatcher(std::string_view name, Handler& handler) override;

  // Fail makes every later call of `op` fail with `error`; Succeed lifts it.
  void Fail(Op op, Error error);
  void Succeed(Op op);

  // Calls lists every call so far, in order, as "Name(argument, ...)"; lists are written "[a, b]".
  // Closing a handle is a call too: "CloseManager()", "CloseService(name)", "CloseKey(name)". Create is
  // written with the name alone; the registration it was given is kept whole (Find).
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // Note adds a line of the test's own to the calls, to show where something happened among them.
  void Note(std::string line);

  // Install puts a service in place as Create would, in `state`, with its registry key (no values).
  void Install(const Registration& registration, State state = State::kStopped, std::uint32_t process_id = 0);
  // SetState moves an installed service to `state`.
  void SetState(std::string_view name, State state, std::uint32_t process_id = 0);
  // Settle lets the services finish what they are doing: START PENDING becomes RUNNING, STOP PENDING
  // becomes STOPPED, and a service marked for deletion goes once stopped with no handle open.
  void Settle();
  std::optional<Installed> Find(std::string_view name) const;

  // The registry: whether the service's key exists, and its list value "Environment" (none: missing).
  bool HasKey(std::string_view name) const;
  void RemoveKey(std::string_view name);
  std::optional<std::vector<std::string>> List(std::string_view name, std::string_view value) const;
  void SetList(std::string_view name, std::string_view value, std::optional<std::vector<std::string>> entries);

  // The service side.
  void SetStartedByServiceManager(bool started);
  void SetStartArguments(std::vector<std::string> arguments);
  // Send queues a request of the manager for the running (or next) service; an Interrogate carries the
  // status last reported when the service takes it.
  void Send(Control control, std::uint32_t code = 0);
  // Reports lists the service's reports, and last the dispatcher's STOPPED one.
  std::vector<StatusReport> Reports() const;
  // WaitForReport waits until `state` has been reported, at most `timeout`.
  bool WaitForReport(State state, std::chrono::milliseconds timeout) const;
  // ExitCodeReported is the exit code of the last dispatch that ended.
  std::optional<ExitCode> ExitCodeReported() const;
  // ArgumentsReceived are the arguments the last Execute was given.
  std::vector<std::string> ArgumentsReceived() const;

 private:
  class FakeConnection;
  class FakeService;
  class FakeKey;
  class FakeChannel;

  using Registry = std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>>;

  std::optional<Error> FailureLocked(Op op) const;
  void RecordLocked(std::string call);
  void CloseServiceHandle(const std::string& name);
  // Removes a deleted service once it is stopped and no handle is open on it.
  void ReapLocked(const std::string& name);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<Op, Error> failures_;
  std::vector<std::string> calls_;
  std::map<std::string, Installed, std::less<>> services_;
  Registry registry_;
  std::uint32_t next_process_id_ = 4000;

  bool started_by_manager_ = false;
  std::vector<std::string> start_arguments_;
  std::vector<std::string> arguments_received_;
  std::deque<ChangeRequest> requests_;
  std::vector<StatusReport> reports_;
  std::optional<ExitCode> exit_code_;
};

}  // namespace quorvane::service_manager
