/*
 * Simulates the Windows service control manager, the services' registry keys and the dispatcher in
 * memory, so tests can run install and control code without touching the system. Connect gives a
 * connection, which gives service handles; those handles and the registry keys hold a name and a
 * reference to the fake, and look their data up in its maps on each call. A typical operation logs
 * itself, consults its failure switch, and only then checks state. One mutex guards the shared
 * state, and one condition variable announces both queued requests and new reports. The fake must
 * outlive the objects it hands out.
 */
#include "platform/service_manager/fake_service_manager.h"

#include <thread>
#include <utility>

namespace quorvane::service_manager {

Error ServiceExistsError() { return {kErrorServiceExists, "The specified service already exists."}; }
Error ServiceNotFoundError() {
  return {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."};
}
Error AlreadyRunningError() { return {kErrorServiceAlreadyRunning, "An instance of the service is already running."}; }
Error NotActiveError() { return {kErrorServiceNotActive, "The service has not been started."}; }
Error CannotAcceptControlError() {
  return {kErrorServiceCannotAcceptControl, "The service cannot accept control messages at this time."};
}
Error MarkedForDeleteError() {
  return {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."};
}
Error AccessDeniedError() { return {kErrorAccessDenied, "Access is denied."}; }
Error FileNotFoundError() { return {kErrorFileNotFound, "The system cannot find the file specified."}; }

namespace {

// Entries are joined unescaped: {"a", "b"} gives "[a, b]" and an empty span gives "[]", but a
// single entry "a, b" reads the same as two.
std::string ListText(std::span<const std::string> entries) {
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += (i == 0 ? "" : ", ") + entries[i];
  }
  return text + "]";
}

// Delays of 1000 and 5000 give "[1000, 5000]", so with a reset period of 60 the log line for S is
// "SetRecoveryActions(S, [1000, 5000], 60)".
std::string DelaysText(std::span<const std::uint32_t> delays) {
  std::vector<std::string> texts;
  for (const std::uint32_t d : delays) {
    texts.push_back(std::to_string(d));
  }
  return ListText(texts);
}

}  // namespace

// A handle on one entry of services_. Open or Create counts it in open_handles before returning
// it, and the destructor gives that count back, which is what keeps the entry from being reaped
// while the handle lives.
class FakeServiceManager::FakeService final : public Service {
 public:
  FakeService(FakeServiceManager& fake, std::string name) : fake_(fake), name_(std::move(name)) {}
  // CloseServiceHandle takes mu_, which is not recursive, so a handle must not be destroyed by
  // code that already holds the lock.
  ~FakeService() override { fake_.CloseServiceHandle(name_); }

  Status SetRecoveryActions(const RecoveryActions& actions) override {
    std::lock_guard lock(fake_.mu_);
    // Logging comes before the failure switch, so a call that is made to fail still shows up in
    // Calls.
    fake_.RecordLocked("SetRecoveryActions(" + name_ + ", " + DelaysText(actions.restart_delays_ms) + ", " +
                       std::to_string(actions.reset_period_s) + ")");
    if (auto failure = fake_.FailureLocked(Op::kSetRecoveryActions)) {
      return std::unexpected(*failure);
    }
    // The actions replace earlier ones whole and are kept for Find to show; the fake never
    // restarts a service because of them.
    Self().recovery = actions;
    return {};
  }

  Status Delete() override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("Delete(" + name_ + ")");
    if (auto failure = fake_.FailureLocked(Op::kDelete)) {
      return std::unexpected(*failure);
    }
    Installed& s = Self();
    if (s.marked_for_deletion) {
      return std::unexpected(MarkedForDeleteError());
    }
    // Only the mark is set here. This handle still counts as open, so removal is left to
    // ReapLocked, reached from CloseServiceHandle or Settle. A marked service that is running can
    // still be stopped, but not started again.
    s.marked_for_deletion = true;
    return {};
  }

  Status Start() override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("Start(" + name_ + ", [])");
    if (auto failure = fake_.FailureLocked(Op::kStart)) {
      return std::unexpected(*failure);
    }
    Installed& s = Self();
    // The mark is tested before the state, so a marked service that is still running answers with
    // the deletion error and not with "already running".
    if (s.marked_for_deletion) {
      return std::unexpected(MarkedForDeleteError());
    }
    // Pending and paused states count as running too: only a stopped service can be started.
    if (s.state != State::kStopped) {
      return std::unexpected(AlreadyRunningError());
    }
    // The service stays in START PENDING until Settle or SetState moves it on, which lets a test
    // look at the state in between. Process ids count up from 4000, and a refused start uses none
    // up.
    s.state = State::kStartPending;
    s.process_id = fake_.next_process_id_++;
    return {};
  }

  Status Stop() override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("Stop(" + name_ + ")");
    if (auto failure = fake_.FailureLocked(Op::kStop)) {
      return std::unexpected(*failure);
    }
    Installed& s = Self();
    if (s.state == State::kStopped) {
      return std::unexpected(NotActiveError());
    }
    // A service that is between states refuses the control; one in any other state but STOPPED,
    // paused included, takes it.
    if (s.state == State::kStartPending || s.state == State::kStopPending) {
      return std::unexpected(CannotAcceptControlError());
    }
    // The process id is kept while the stop is pending; Settle clears it when the service reaches
    // STOPPED.
    s.state = State::kStopPending;
    return {};
  }

  Result<ServiceStatus> QueryStatus() override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("QueryStatus(" + name_ + ")");
    if (auto failure = fake_.FailureLocked(Op::kQueryStatus)) {
      return std::unexpected(*failure);
    }
    const Installed& s = Self();
    return ServiceStatus{s.state, s.process_id};
  }

  Result<ServiceConfig> QueryConfig() override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("QueryConfig(" + name_ + ")");
    if (auto failure = fake_.FailureLocked(Op::kQueryConfig)) {
      return std::unexpected(*failure);
    }
    const Registration& r = Self().registration;
    return ServiceConfig{r.display_name, r.command_line, r.account.empty() ? "LocalSystem" : r.account};
  }

 private:
  // A service stays installed while a handle on it is open.
  Installed& Self() { return fake_.services_.find(name_)->second; }

  FakeServiceManager& fake_;
  std::string name_;
};

// The connection owns no services. Handles opened through it refer to the fake itself, so they
// stay usable after the connection is closed.
class FakeServiceManager::FakeConnection final : public Connection {
 public:
  explicit FakeConnection(FakeServiceManager& fake) : fake_(fake) {}
  ~FakeConnection() override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("CloseManager()");
  }

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("Open(" + std::string(name) + ")");
    if (auto failure = fake_.FailureLocked(Op::kOpen)) {
      return std::unexpected(*failure);
    }
    auto it = fake_.services_.find(name);
    if (it == fake_.services_.end()) {
      return std::unexpected(ServiceNotFoundError());
    }
    // Pairs with the decrement in CloseServiceHandle. Opening a service marked for deletion
    // succeeds and delays its removal by one more handle.
    ++it->second.open_handles;
    return std::make_unique<FakeService>(fake_, std::string(name));
  }

  Result<std::unique_ptr<Service>> Create(const Registration& registration) override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("Create(" + registration.name + ")");
    if (auto failure = fake_.FailureLocked(Op::kCreate)) {
      return std::unexpected(*failure);
    }
    // A marked service keeps its name taken until it is reaped, and the caller gets a different
    // error for it than for a plain duplicate.
    if (auto it = fake_.services_.find(registration.name); it != fake_.services_.end()) {
      return std::unexpected(it->second.marked_for_deletion ? MarkedForDeleteError() : ServiceExistsError());
    }
    Installed& s = fake_.services_[registration.name];
    s.registration = registration;
    // The handle returned below is the first one, so the count starts at one and closing that
    // handle brings it to zero.
    s.open_handles = 1;
    // Indexing alone creates an empty key where there is none; without it OpenServiceKey would not
    // find the new service.
    fake_.registry_[registration.name];
    return std::make_unique<FakeService>(fake_, registration.name);
  }

 private:
  FakeServiceManager& fake_;
};

// An open key is not counted in open_handles, so it does not hold back the removal of its service.
// The access right is fixed when the key is opened and is checked by WriteList.
class FakeServiceManager::FakeKey final : public RegistryKey {
 public:
  FakeKey(FakeServiceManager& fake, std::string name, KeyAccess access)
      : fake_(fake), name_(std::move(name)), access_(access) {}
  ~FakeKey() override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("CloseKey(" + name_ + ")");
  }

  Result<std::vector<std::string>> ReadList(std::string_view value) override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("ReadList(" + name_ + ", " + std::string(value) + ")");
    if (auto failure = fake_.FailureLocked(Op::kReadList)) {
      return std::unexpected(*failure);
    }
    // Looked up afresh on each call, because RemoveKey or the reaping of the service may have
    // erased the entry while this key was open.
    auto key = fake_.registry_.find(name_);
    if (key == fake_.registry_.end()) {
      return std::unexpected(FileNotFoundError());
    }
    auto it = key->second.find(value);
    if (it == key->second.end()) {
      return std::unexpected(FileNotFoundError());
    }
    return it->second;
  }

  Status WriteList(std::string_view value, std::span<const std::string> entries) override {
    std::lock_guard lock(fake_.mu_);
    fake_.RecordLocked("WriteList(" + name_ + ", " + std::string(value) + ", " + ListText(entries) + ")");
    if (auto failure = fake_.FailureLocked(Op::kWriteList)) {
      return std::unexpected(*failure);
    }
    // The order decides which error a test sees: the failure switch first, then the access right,
    // then a missing key.
    if (access_ != KeyAccess::kWrite) {
      return std::unexpected(AccessDeniedError());
    }
    auto key = fake_.registry_.find(name_);
    if (key == fake_.registry_.end()) {
      return std::unexpected(FileNotFoundError());
    }
    key->second[std::string(value)] = std::vector<std::string>(entries.begin(), entries.end());
    return {};
  }

 private:
  FakeServiceManager& fake_;
  std::string name_;
  KeyAccess access_;
};

// The running service's end of the conversation: it takes what Send queued and appends to the
// reports that WaitForReport watches. Its methods lock mu_, so Execute has to run with the mutex
// free.
class FakeServiceManager::FakeChannel final : public Channel {
 public:
  explicit FakeChannel(FakeServiceManager& fake) : fake_(fake) {}

  ChangeRequest Receive() override {
    std::unique_lock lock(fake_.mu_);
    // There is no timeout here: a handler that asks for a request when none will be sent blocks
    // for good, and RunDispatcher with it.
    fake_.changed_.wait(lock, [this] { return !fake_.requests_.empty(); });
    ChangeRequest request = fake_.requests_.front();
    fake_.requests_.pop_front();
    // The status is filled in when the request is taken, not when it was sent, and for any
    // control. Before the first report of a run it stays at its default.
    if (!fake_.reports_.empty()) {
      request.current = fake_.reports_.back();
    }
    return request;
  }

  void Report(const StatusReport& report) override {
    {
      std::lock_guard lock(fake_.mu_);
      fake_.reports_.push_back(report);
    }
    fake_.changed_.notify_all();
  }

 private:
  FakeServiceManager& fake_;
};

Result<std::unique_ptr<Connection>> FakeServiceManager::Connect() {
  std::lock_guard lock(mu_);
  RecordLocked("Connect()");
  if (auto failure = FailureLocked(Op::kConnect)) {
    return std::unexpected(*failure);
  }
  return std::make_unique<FakeConnection>(*this);
}

// The key is found through registry_ alone, so it depends on the key existing and not on the
// service being installed.
Result<std::unique_ptr<RegistryKey>> FakeServiceManager::OpenServiceKey(std::string_view name, KeyAccess access) {
  std::lock_guard lock(mu_);
  RecordLocked("OpenKey(" + std::string(name) + ", " + (access == KeyAccess::kWrite ? "write" : "read") + ")");
  if (auto failure = FailureLocked(Op::kOpenKey)) {
    return std::unexpected(*failure);
  }
  if (!registry_.contains(name)) {
    return std::unexpected(FileNotFoundError());
  }
  return std::make_unique<FakeKey>(*this, std::string(name), access);
}

// Neither logged nor subject to a failure switch, unlike the other ServiceManager operations.
bool FakeServiceManager::StartedByServiceManager() {
  std::lock_guard lock(mu_);
  return started_by_manager_;
}

// Blocks until Execute returns, so requests have to be queued beforehand or sent from another
// thread. The mutex is held only before and after the run, since the channel needs it in between.
Status FakeServiceManager::RunDispatcher(std::string_view name, Handler& handler) {
  std::vector<std::string> arguments{std::string(name)};
  {
    std::lock_guard lock(mu_);
    RecordLocked("RunDispatcher(" + std::string(name) + ")");
    if (auto failure = FailureLocked(Op::kRunDispatcher)) {
      return std::unexpected(*failure);
    }
    // The service name comes first, followed by the start arguments: "S" with {"-x"} gives {"S",
    // "-x"}.
    arguments.insert(arguments.end(), start_arguments_.begin(), start_arguments_.end());
    arguments_received_ = arguments;
    // Clearing the reports keeps the STOPPED of an earlier run out of this run's requests and
    // waits. Queued requests are left alone, so those sent before the dispatch still arrive.
    reports_.clear();
    exit_code_.reset();
  }
  ExitCode exit;
  std::thread service([&] {
    FakeChannel channel(*this);
    exit = handler.Execute(arguments, channel);
  });
  // The join also makes it sound to read `exit`, which the service thread wrote without a lock.
  service.join();
  {
    std::lock_guard lock(mu_);
    // The final report and the exit code are set under one lock, so a thread that sees this
    // STOPPED also finds the exit code.
    reports_.push_back(StatusReport{State::kStopped, 0});
    exit_code_ = exit;
  }
  changed_.notify_all();
  return {};
}

void FakeServiceManager::Fail(Op op, Error error) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(error);
}

void FakeServiceManager::Succeed(Op op) {
  std::lock_guard lock(mu_);
  failures_.erase(op);
}

std::vector<std::string> FakeServiceManager::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeServiceManager::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void FakeServiceManager::Note(std::string line) {
  std::lock_guard lock(mu_);
  RecordLocked(std::move(line));
}

void FakeServiceManager::Install(const Registration& registration, State state, std::uint32_t process_id) {
  std::lock_guard lock(mu_);
  Installed& s = services_[registration.name];
  // Starting from a blank entry drops the recovery actions and the deletion mark of an earlier
  // service with that name.
  s = Installed{};
  s.registration = registration;
  s.state = state;
  s.process_id = process_id;
  registry_[registration.name];
}

// An unknown name is ignored. Nothing is reaped here: a marked service set to STOPPED goes at the
// next Settle or handle close.
void FakeServiceManager::SetState(std::string_view name, State state, std::uint32_t process_id) {
  std::lock_guard lock(mu_);
  if (auto it = services_.find(name); it != services_.end()) {
    it->second.state = state;
    it->second.process_id = process_id;
  }
}

void FakeServiceManager::Settle() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (auto& [name, s] : services_) {
    if (s.state == State::kStartPending) {
      s.state = State::kRunning;
    } else if (s.state == State::kStopPending) {
      s.state = State::kStopped;
      s.process_id = 0;
    }
    names.push_back(name);
  }
  // Reaping waits for a second pass because it erases from services_, which would invalidate the
  // loop above. The names are copies, so they outlive the entries they came from.
  for (const std::string& name : names) {
    ReapLocked(name);
  }
}

std::optional<FakeServiceManager::Installed> FakeServiceManager::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool FakeServiceManager::HasKey(std::string_view name) const {
  std::lock_guard lock(mu_);
  return registry_.contains(name);
}

void FakeServiceManager::RemoveKey(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = registry_.find(name); it != registry_.end()) {
    registry_.erase(it);
  }
}

// A missing key and a missing value both give nullopt, while a value that exists but is empty
// gives an empty list.
std::optional<std::vector<std::string>> FakeServiceManager::List(std::string_view name, std::string_view value) const {
  std::lock_guard lock(mu_);
  auto key = registry_.find(name);
  if (key == registry_.end()) {
    return std::nullopt;
  }
  auto it = key->second.find(value);
  if (it == key->second.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FakeServiceManager::SetList(std::string_view name, std::string_view value,
                                 std::optional<std::vector<std::string>> entries) {
  std::lock_guard lock(mu_);
  // Creates the key if it is missing, even when no entries are given and there is only a value to
  // remove.
  auto& key = registry_[std::string(name)];
  if (entries) {
    key[std::string(value)] = std::move(*entries);
  } else if (auto it = key.find(value); it != key.end()) {
    key.erase(it);
  }
}

void FakeServiceManager::SetStartedByServiceManager(bool started) {
  std::lock_guard lock(mu_);
  started_by_manager_ = started;
}

void FakeServiceManager::SetStartArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(mu_);
  start_arguments_ = std::move(arguments);
}

void FakeServiceManager::Send(Control control, std::uint32_t code) {
  {
    std::lock_guard lock(mu_);
    // The status is left empty here, as Receive fills it in.
    requests_.push_back(ChangeRequest{control, code, {}});
  }
  changed_.notify_all();
}

std::vector<StatusReport> FakeServiceManager::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

bool FakeServiceManager::WaitForReport(State state, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Looks through all reports of the run, not just the latest, so a state that has already been
  // passed counts at once. On timeout the result is that of one last look.
  return changed_.wait_for(lock, timeout, [&] {
    for (const StatusReport& r : reports_) {
      if (r.state == state) {
        return true;
      }
    }
    return false;
  });
}

std::optional<ExitCode> FakeServiceManager::ExitCodeReported() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

std::vector<std::string> FakeServiceManager::ArgumentsReceived() const {
  std::lock_guard lock(mu_);
  return arguments_received_;
}

// The caller holds mu_, as for the other methods ending in Locked. A switch is not used up by
// reading it: it stays until Succeed.
std::optional<Error> FakeServiceManager::FailureLocked(Op op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void FakeServiceManager::RecordLocked(std::string call) { calls_.push_back(std::move(call)); }

void FakeServiceManager::CloseServiceHandle(const std::string& name) {
  std::lock_guard lock(mu_);
  RecordLocked("CloseService(" + name + ")");
  if (auto it = services_.find(name); it != services_.end()) {
    --it->second.open_handles;
  }
  // Closing the last handle on a marked, stopped service is one of the two moments at which it can
  // go; Settle is the other.
  ReapLocked(name);
}

// Requires the mark, the STOPPED state and zero handles together. `name` must not refer to the
// map's own key, since it is used again after the entry is erased.
void FakeServiceManager::ReapLocked(const std::string& name) {
  auto it = services_.find(name);
  if (it != services_.end() && it->second.marked_for_deletion && it->second.state == State::kStopped &&
      it->second.open_handles == 0) {
    services_.erase(it);
    if (auto key = registry_.find(name); key != registry_.end()) {
      registry_.erase(key);
    }
  }
}

}  // namespace quorvane::service_manager
