// The service manager of Windows: the service control manager, the services' keys under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services and the service dispatcher, over the Win32 API.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the Tool Help header needs its types.
#include <tlhelp32.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/service_manager/service_manager.h"

namespace quorvane::service_manager {
namespace {

// Wraps Win32 service control so that callers see UTF-8 texts, owned handles and results carrying
// the system's error. One path administers: a connection opens or creates services, and separate
// registry keys read and write lists of texts under a service's key. The other path is the service
// process itself: RunDispatcher publishes a shared Dispatch and blocks, ServiceMain picks it up on
// a thread of the system's and runs the handler, and HandleControl queues requests that the
// handler takes from its channel. The published Dispatch must be in place before the dispatcher
// starts, since the entry point finds its state there.
constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";
// How long a pending state may last before the manager counts the service as hung.
constexpr DWORD kPendingWaitHintMs = 30000;

// Serves handles of the manager and of single services alike, as Win32 closes both with the same
// call. unique_ptr skips the deleter for null, so a failed open needs no cleanup.
struct CloseServiceHandleDeleter {
  void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, CloseServiceHandleDeleter>;

struct RegCloseKeyDeleter {
  void operator()(HKEY k) const { ::RegCloseKey(k); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, RegCloseKeyDeleter>;

// Emptiness here means null. A call that reports failure with INVALID_HANDLE_VALUE needs its own
// check and a release(), or the destructor would pass that value to CloseHandle.
struct CloseHandleDeleter {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, CloseHandleDeleter>;

// Converts in two calls, the first for the size and the second for the bytes. Failure and empty
// input both give an empty text, so callers can't tell them apart; unpaired surrogates are
// replaced rather than refused, unlike the strict check in Wide.
std::string Narrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) {
    return {};
  }
  const int wide_len = static_cast<int>(wide.size());
  // With an explicit length the count excludes a closing NUL, so n is exactly the size of the
  // result.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_len, out.data(), n, nullptr, nullptr);
  return out;
}

// SystemError is the error of `code` with the system's text for it.
Error SystemError(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast of a pointer to a pointer. IGNORE_INSERTS keeps it from looking for
  // arguments to fill placeholders such as %1.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view text(buffer == nullptr ? L"" : buffer, buffer == nullptr ? 0 : n);
  // System messages usually end with a line break, which would split the line of a caller that
  // adds its own text after it.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // The view points into the system's buffer, so the text must be copied out before LocalFree.
  Error err{static_cast<std::uint32_t>(code), Narrow(text)};
  ::LocalFree(buffer);
  // Reached when the system has no message for the code: an unknown code 123456 becomes "Windows
  // error 123456".
  if (err.text.empty()) {
    err.text = "Windows error " + std::to_string(code);
  }
  return err;
}

// Must come straight after the failed call, since another API call in between may replace the
// thread's error code.
std::unexpected<Error> LastError() { return std::unexpected(SystemError(::GetLastError())); }
std::unexpected<Error> Failed(DWORD code) { return std::unexpected(SystemError(code)); }

// Invalid UTF-8 is an error here instead of being replaced, so a damaged name can't silently
// address a different service or value.
Result<std::wstring> Wide(std::string_view text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered before the
  // call.
  if (text.empty()) {
    return std::wstring();
  }
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return Failed(ERROR_INVALID_PARAMETER);
  }
  const int len = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, nullptr, 0);
  if (n <= 0) {
    return LastError();
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), len, out.data(), n);
  return out;
}

// WideList is `entries` as a list of texts the system reads: each ends with a NUL, and one more ends the
// list. An empty entry would end the list early, so it is refused.
Result<std::wstring> WideList(std::span<const std::string> entries) {
  std::wstring out;
  for (const std::string& entry : entries) {
    if (entry.empty()) {
      return std::unexpected(Error{ERROR_INVALID_PARAMETER, "an entry of a list of texts cannot be empty"});
    }
    auto wide = Wide(entry);
    if (!wide) {
      return std::unexpected(wide.error());
    }
    out += *wide;
    out.push_back(L'\0');
  }
  // The entries "a" and "bc" give a, NUL, b, c, NUL, NUL: six characters. No entries give a single
  // NUL.
  out.push_back(L'\0');
  return out;
}

// An optional text argument of the system: null when empty.
const wchar_t* OrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

class WindowsService final : public Service {
 public:
  explicit WindowsService(ScHandle handle) : handle_(std::move(handle)) {}

  Status SetRecoveryActions(const RecoveryActions& actions) override {
    // One restart per delay, in order: the first failure uses the first delay, and failures beyond
    // the list repeat the last one. The vector must outlive the call below, which reads it through
    // a pointer.
    std::vector<SC_ACTION> steps;
    for (const std::uint32_t delay : actions.restart_delays_ms) {
      steps.push_back(SC_ACTION{SC_ACTION_RESTART, delay});
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = actions.reset_period_s;
    failure.cActions = static_cast<DWORD>(steps.size());
    failure.lpsaActions = steps.data();
    if (!::ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
      return LastError();
    }
    return {};
  }

  // Marks the service for deletion; the system removes it once it has stopped and its open handles
  // are closed, including the one held here.
  Status Delete() override {
    if (!::DeleteService(handle_.get())) {
      return LastError();
    }
    return {};
  }

  // Returns once the start is under way, not when the service is running; QueryStatus shows the
  // progress.
  Status Start() override {
    if (!::StartServiceW(handle_.get(), 0, nullptr)) {
      return LastError();
    }
    return {};
  }

  // Sends the request without waiting for the service to stop. The status filled in by the call is
  // required by the API and dropped here.
  Status Stop() override {
    SERVICE_STATUS status{};
    if (!::ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) {
      return LastError();
    }
    return {};
  }

  Result<ServiceStatus> QueryStatus() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(handle_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      return LastError();
    }
    // The cast relies on State having the same numbers as the SERVICE_* state constants;
    // ToServiceStatus relies on it in the other direction.
    return ServiceStatus{static_cast<State>(status.dwCurrentState), status.dwProcessId};
  }

  Result<ServiceConfig> QueryConfig() override {
    // The record's texts follow it in the same buffer; ask for the size, then for the record, again if
    // it grew in between.
    DWORD needed = 0;
    // Elements of the record's own type give the buffer the alignment its pointers need, which a
    // plain byte buffer would not promise.
    std::vector<QUERY_SERVICE_CONFIGW> buffer;
    for (;;) {
      const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(QUERY_SERVICE_CONFIGW));
      if (::QueryServiceConfigW(handle_.get(), buffer.empty() ? nullptr : buffer.data(), bytes, &needed)) {
        break;
      }
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return LastError();
      }
      // Rounds up to whole records: with a record of 64 bytes and 300 needed, (300 + 63) / 64
      // gives 5 records, or 320 bytes.
      buffer.resize((needed + sizeof(QUERY_SERVICE_CONFIGW) - 1) / sizeof(QUERY_SERVICE_CONFIGW));
    }
    const QUERY_SERVICE_CONFIGW& config = buffer.front();
    // The pointers lead into the buffer, so the texts are copied out before it goes away.
    auto text = [](const wchar_t* s) { return s == nullptr ? std::string() : Narrow(s); };
    return ServiceConfig{text(config.lpDisplayName), text(config.lpBinaryPathName), text(config.lpServiceStartName)};
  }

 private:
  ScHandle handle_;
};

class WindowsConnection final : public Connection {
 public:
  explicit WindowsConnection(ScHandle manager) : manager_(std::move(manager)) {}

  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    auto wide = Wide(name);
    if (!wide) {
      return std::unexpected(wide.error());
    }
    // Asks for full rights up front, so a caller without them fails here rather than later in
    // Delete, Start or another operation on the service.
    ScHandle service(::OpenServiceW(manager_.get(), wide->c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
      return LastError();
    }
    return std::make_unique<WindowsService>(std::move(service));
  }

  Result<std::unique_ptr<Service>> Create(const Registration& r) override {
    auto name = Wide(r.name);
    auto display = Wide(r.display_name);
    auto description = Wide(r.description);
    auto command_line = Wide(r.command_line);
    auto group = Wide(r.load_order_group);
    auto dependencies = WideList(r.dependencies);
    auto account = Wide(r.account);
    auto password = Wide(r.password);
    // Conversions are checked before the manager is called, so a malformed text leaves no
    // half-made service behind.
    for (const auto* converted : {&name, &display, &description, &command_line, &group, &account, &password}) {
      if (!*converted) {
        return std::unexpected(converted->error());
      }
    }
    if (!dependencies) {
      return std::unexpected(dependencies.error());
    }
    // Null stands for "not given": no group, no dependencies, and for the account the LocalSystem
    // default. The null after the group declines a tag number.
    ScHandle service(::CreateServiceW(manager_.get(), name->c_str(), display->c_str(), SERVICE_ALL_ACCESS,
                                      static_cast<DWORD>(r.type), static_cast<DWORD>(r.start), r.error_control,
                                      command_line->c_str(), OrNull(*group), nullptr,
                                      r.dependencies.empty() ? nullptr : dependencies->c_str(), OrNull(*account),
                                      OrNull(*password)));
    if (!service) {
      return LastError();
    }
    // The description is set apart from the registration; a service without it is not what was asked
    // for, so it is removed again.
    SERVICE_DESCRIPTIONW text{description->data()};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text)) {
      // Saved first, because DeleteService may overwrite the error that the caller should see.
      const DWORD code = ::GetLastError();
      ::DeleteService(service.get());
      return Failed(code);
    }
    return std::make_unique<WindowsService>(std::move(service));
  }

 private:
  ScHandle manager_;
};

class WindowsRegistryKey final : public RegistryKey {
 public:
  explicit WindowsRegistryKey(KeyHandle key) : key_(std::move(key)) {}

  Result<std::vector<std::string>> ReadList(std::string_view value) override {
    auto name = Wide(value);
    if (!name) {
      return std::unexpected(name.error());
    }
    // The first pass has no buffer and learns the size; later passes read, and grow the buffer
    // again if the value became larger in between. A list of "a" and "b" takes 10 bytes, so room
    // is made for 5 + 2 characters and the read then trims the data to 5.
    std::vector<wchar_t> data;
    for (;;) {
      DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      const LSTATUS status = ::RegGetValueW(key_.get(), nullptr, name->c_str(), RRF_RT_REG_MULTI_SZ, nullptr,
                                            data.empty() ? nullptr : data.data(), &bytes);
      // Success with an empty buffer has merely reported the size, so the loop goes on to read.
      if (status == ERROR_SUCCESS && !data.empty()) {
        data.resize(bytes / sizeof(wchar_t));
        break;
      }
      if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
        return Failed(static_cast<DWORD>(status));
      }
      // Room for the size asked, and for the closing NULs the system adds to a list stored without them.
      data.resize(bytes / sizeof(wchar_t) + 2);
    }
    std::vector<std::string> entries;
    std::wstring_view rest(data.data(), data.size());
    // An empty text marks the end of the list. Data that runs out without a NUL also ends the
    // loop, with the remainder taken as the last entry.
    while (!rest.empty() && rest.front() != L'\0') {
      const std::size_t end = rest.find(L'\0');
      entries.push_back(Narrow(rest.substr(0, end)));
      rest.remove_prefix(end == std::wstring_view::npos ? rest.size() : end + 1);
    }
    return entries;
  }

  Status WriteList(std::string_view value, std::span<const std::string> entries) override {
    auto name = Wide(value);
    if (!name) {
      return std::unexpected(name.error());
    }
    auto data = WideList(entries);
    if (!data) {
      return std::unexpected(data.error());
    }
    // The size is in bytes and counts the closing NULs: "a" and "b" are 5 characters, so 10 bytes.
    const LSTATUS status =
        ::RegSetValueExW(key_.get(), name->c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data->data()),
                         static_cast<DWORD>(data->size() * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
      return Failed(static_cast<DWORD>(status));
    }
    return {};
  }

 private:
  KeyHandle key_;
};

// The dispatcher's state while it runs: the one service of this process, its requests and its status.
struct Dispatch {
  // Kept here because the dispatcher's table takes a pointer to modifiable text that must stay
  // valid while the dispatcher runs.
  std::wstring name;
  // Borrowed from the caller of RunDispatcher. ServiceMain is done with it before reporting the
  // service as stopped.
  Handler* handler = nullptr;
  // Set by ServiceMain before the handler executes, so it is ready for the channel's first Report.
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  // Carries a failed registration from the thread of ServiceMain to RunDispatcher, which returns
  // it.
  std::optional<Error> failure;

  // Guards the requests, the current report, the check point and the failure, which are shared
  // between the handler's thread and the dispatcher's.
  std::mutex mu;
  std::condition_variable requested;
  std::deque<ChangeRequest> requests;
  StatusReport current{State::kStartPending, 0};
  DWORD check_point = 0;
};

// The service's entry point has no argument of our own, so the dispatch it belongs to is found here.
std::mutex running_mu;
// Null while no dispatcher runs. Shared ownership lets ServiceMain finish with the Dispatch even
// if RunDispatcher has already returned.
std::shared_ptr<Dispatch> running;

SERVICE_STATUS ToServiceStatus(const StatusReport& report, DWORD check_point) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = static_cast<DWORD>(report.state);
  status.dwControlsAccepted = report.accepted_controls;
  status.dwWin32ExitCode = NO_ERROR;
  // The manager expects progress figures just for pending states. Check point 3 is sent as 3 with
  // kStopPending but as 0 with a settled state such as running.
  const bool pending = report.state == State::kStartPending || report.state == State::kStopPending ||
                       report.state == State::kContinuePending || report.state == State::kPausePending;
  status.dwCheckPoint = pending ? check_point : 0;
  status.dwWaitHint = pending ? kPendingWaitHintMs : 0;
  return status;
}

class WindowsChannel final : public Channel {
 public:
  explicit WindowsChannel(Dispatch& dispatch) : d_(dispatch) {}

  ChangeRequest Receive() override {
    std::unique_lock lock(d_.mu);
    // Blocks without a time limit. The predicate covers spurious wake-ups and requests queued
    // before the handler began to wait.
    d_.requested.wait(lock, [this] { return !d_.requests.empty(); });
    ChangeRequest request = d_.requests.front();
    d_.requests.pop_front();
    // Filled in on receipt, not when queued, so it reflects reports made while the request was
    // waiting.
    request.current = d_.current;
    return request;
  }

  void Report(const StatusReport& report) override {
    // Held through the call to the manager, so that concurrent reports reach it in the order of
    // their check points.
    std::lock_guard lock(d_.mu);
    d_.current = report;
    SERVICE_STATUS status = ToServiceStatus(report, ++d_.check_point);
    // Nothing can be done when the manager does not take it: it then counts the service as hung.
    (void)::SetServiceStatus(d_.status_handle, &status);
  }

 private:
  Dispatch& d_;
};

// Called on the dispatcher's thread, which must be free again quickly; it therefore only queues
// the request and leaves the work to the handler. Controls without a kind of their own arrive as
// kOther, with the raw number kept beside it.
DWORD WINAPI HandleControl(DWORD control, DWORD /*event_type*/, void* /*event_data*/, void* context) {
  auto& d = *static_cast<Dispatch*>(context);
  Control kind = Control::kOther;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      kind = Control::kStop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      kind = Control::kShutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      kind = Control::kInterrogate;
      break;
    default:
      break;
  }
  {
    std::lock_guard lock(d.mu);
    d.requests.push_back(ChangeRequest{kind, control, {}});
  }
  d.requested.notify_one();
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  std::shared_ptr<Dispatch> d;
  {
    std::lock_guard lock(running_mu);
    // The copy keeps the Dispatch alive until this function returns, whatever RunDispatcher does
    // with its own reference.
    d = running;
  }
  if (!d) {
    return;
  }
  // Comes before the handler runs, since its result is needed for reporting a status. The raw
  // pointer handed over is the context HandleControl receives.
  d->status_handle = ::RegisterServiceCtrlHandlerExW(d->name.c_str(), &HandleControl, d.get());
  if (d->status_handle == nullptr) {
    Error failure = SystemError(::GetLastError());
    std::lock_guard lock(d->mu);
    d->failure = std::move(failure);
    return;
  }
  std::vector<std::string> arguments;
  // By the system's convention the first argument is the service's name.
  for (DWORD i = 0; i < argc; ++i) {
    arguments.push_back(Narrow(argv[i]));
  }
  ExitCode exit;
  {
    WindowsChannel channel(*d);
    exit = d->handler->Execute(arguments, channel);
  }
  SERVICE_STATUS status = ToServiceStatus(StatusReport{State::kStopped, 0}, 0);
  // A service's own code travels in a second field, announced by a fixed value in the first: code
  // 3 with service_specific set gives ERROR_SERVICE_SPECIFIC_ERROR and 3. Otherwise the code is
  // reported as a Win32 error, with 0 meaning success.
  if (exit.service_specific) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit.code;
  } else {
    status.dwWin32ExitCode = exit.code;
  }
  // The last report: the dispatcher may return as soon as the manager has it.
  (void)::SetServiceStatus(d->status_handle, &status);
}

// ParentIsServiceControlManager tells whether the parent of this process is the service control manager's own
// program, services.exe in the system folder.
bool ParentIsServiceControlManager() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // This call signals failure with INVALID_HANDLE_VALUE, not null; the value is released so that
  // it isn't closed.
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    (void)snapshot.release();
    return false;
  }
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size of the record is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  // Zero also covers a process that was not found in the snapshot.
  if (parent == 0) {
    return false;
  }
  // The limited right suffices for the image path and is granted for more processes than the full
  // query right. A refusal counts as "no".
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!process) {
    return false;
  }
  wchar_t image[MAX_PATH * 2];
  // Holds the capacity going in and the length without the closing NUL coming out.
  DWORD image_len = static_cast<DWORD>(std::size(image));
  if (!::QueryFullProcessImageNameW(process.get(), 0, image, &image_len)) {
    return false;
  }
  wchar_t system_dir[MAX_PATH];
  const UINT dir_len = ::GetSystemDirectoryW(system_dir, static_cast<UINT>(std::size(system_dir)));
  // Zero means failure; when the buffer is too small the call returns the size required instead of
  // a length.
  if (dir_len == 0 || dir_len >= std::size(system_dir)) {
    return false;
  }
  const std::wstring expected = std::wstring(system_dir, dir_len) + L"\\services.exe";
  // Ignores case without regard to locale, so "C:\\WINDOWS\\system32" and "C:\\Windows\\System32"
  // match.
  return ::CompareStringOrdinal(image, static_cast<int>(image_len), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

class WindowsServiceManager final : public ServiceManager {
 public:
  Result<std::unique_ptr<Connection>> Connect() override {
    // The nulls select this computer and its active service database. Full access normally takes
    // an elevated process, so others fail here.
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
      return LastError();
    }
    return std::make_unique<WindowsConnection>(std::move(manager));
  }

  Result<std::unique_ptr<RegistryKey>> OpenServiceKey(std::string_view name, KeyAccess access) override {
    auto wide = Wide(name);
    if (!wide) {
      return std::unexpected(wide.error());
    }
    const std::wstring path = kServicesKey + *wide;
    // A key opened for reading lacks the right to set values, so WriteList on it fails with the
    // system's access error. Writing includes reading.
    const REGSAM rights = access == KeyAccess::kWrite ? (KEY_QUERY_VALUE | KEY_SET_VALUE) : KEY_QUERY_VALUE;
    HKEY key = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, rights, &key);
    if (status != ERROR_SUCCESS) {
      return Failed(static_cast<DWORD>(status));
    }
    return std::make_unique<WindowsRegistryKey>(KeyHandle(key));
  }

  // A service runs in session 0 and is started by the manager's own process.
  bool StartedByServiceManager() override {
    DWORD session = 0;
    // The cheap test of the session comes first and spares ordinary programs in a user's session
    // the walk through the process list.
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session) || session != 0) {
      return false;
    }
    return ParentIsServiceControlManager();
  }

  Status RunDispatcher(std::string_view name, Handler& handler) override {
    auto wide = Wide(name);
    if (!wide) {
      return std::unexpected(wide.error());
    }
    auto d = std::make_shared<Dispatch>();
    d->name = *wide;
    d->handler = &handler;
    {
      std::lock_guard lock(running_mu);
      // One dispatcher at a time: a second call is refused and leaves the first one's state
      // untouched.
      if (running) {
        return Failed(ERROR_SERVICE_ALREADY_RUNNING);
      }
      running = d;
    }
    // The entry of nulls ends the table.
    SERVICE_TABLE_ENTRYW table[] = {{d->name.data(), &ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped, or fails at once when the manager did not start this
    // process, as when it is run from a console.
    const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
    // Read before taking the lock or releasing the Dispatch, as either may change the thread's
    // error code. It matters just when the call failed.
    const DWORD code = ::GetLastError();
    {
      std::lock_guard lock(running_mu);
      running.reset();
    }
    if (!dispatched) {
      return Failed(code);
    }
    std::lock_guard lock(d->mu);
    // The dispatcher itself may succeed although the control handler could not be registered; that
    // error is passed on here.
    if (d->failure) {
      return std::unexpected(*d->failure);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<ServiceManager> SystemServiceManager() { return std::make_unique<WindowsServiceManager>(); }

}  // namespace quorvane::service_manager
