// The home directory's inter-process locks: the short lock on config.json (".quorvane.lock"), the set-up
// lock (".quorvane-setup.lock") that one installation holds from its first write to its last, and the
// service lock (".quorvane-service.lock") that the home's one running service holds while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/files/unique_fd.h"

namespace quorvane::config {

inline constexpr std::string_view kLockFileName = ".quorvane.lock";
inline constexpr std::chrono::milliseconds kLockPollInterval{100};

// WithLock runs `op` while holding the lock file in `dir`, waiting up to `timeout` for another holder
// (a zero time-out makes one attempt), and gives op's result. The lock is an flock on the file, held by
// the kernel: a holder that was killed leaves the file behind but blocks no one, at any age of the file.
// While held the file holds the holder's line (process id and UTC time); it is removed on every way out of
// op, also when it throws. Lock failures: "failed to take config lock" with the cause, "the config lock
// <path> is not a file but <kind>; ..." for a folder, pipe or link at its name, or "config.json is locked
// by another Quorvane process (<lock path>); try again shortly" while a live holder keeps it past the
// time-out. Not re-entrant: a nested call waits for the outer one and fails.
errors::Status WithLock(const std::filesystem::path& dir, std::chrono::milliseconds timeout,
                        std::function<errors::Status()> op);

// The set-up lock keeps two installations (set-ups, enrolments, key rotations...) of one home apart, so
// that the keys, did.json and config.json on disk always come from one of them. It is an flock on the file
// ".quorvane-setup.lock": the kernel releases it when its holder ends in any way, kill -9 included, so it
// never goes stale and needs no age rule, however long an installation takes (key generation, DNS,
// uploads). The file stays when the lock is released: it holds the line of the last holder, which tells a
// set-up whether another one ran while it was asking its questions. An installation takes the config lock
// inside it, never the other way round.
inline constexpr std::string_view kSetupLockFileName = ".quorvane-setup.lock";
inline constexpr std::chrono::milliseconds kSetupLockTimeout = std::chrono::seconds(5);

// SetupTicket is what a set-up saw of the set-up lock before it asked its questions.
class SetupTicket {
 private:
  friend errors::Result<SetupTicket> ObserveSetups(const std::filesystem::path& dir);
  friend class SetupLock;
  std::string last_holder_;  // the line of the last set-up that held the lock; empty: none yet
};

// ObserveSetups is called by a set-up before its questions. It fails at once, without waiting or creating
// anything, while another set-up holds the lock: "another set-up is running on this home (<dir>); nothing
// was changed, try again when it has finished".
errors::Result<SetupTicket> ObserveSetups(const std::filesystem::path& dir);

// SetupLock is the held set-up lock of one home; destroying it releases the lock.
class SetupLock {
 public:
  // Take waits up to `timeout` for the lock of `dir` (made if missing) and then fails with the busy text of
  // ObserveSetups. With `seen`, it also fails, once it holds the lock, when another set-up held it since
  // `seen` was observed: "another set-up changed this home (<dir>) while this one was asking; nothing was
  // changed, run it again". A failure changes nothing. The lock is not re-entrant: taking it again on a
  // thread that holds it fails at once.
  static errors::Result<SetupLock> Take(const std::filesystem::path& dir,
                                        std::chrono::milliseconds timeout = kSetupLockTimeout);
  static errors::Result<SetupLock> Take(const std::filesystem::path& dir, const SetupTicket& seen,
                                        std::chrono::milliseconds timeout = kSetupLockTimeout);

  SetupLock(SetupLock&& other) noexcept;
  SetupLock& operator=(SetupLock&& other) noexcept;
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;
  ~SetupLock();

  // Release gives the lock up before the object goes: a set-up that asks more questions once it has written
  // releases it first.
  void Release();

  // Recheck makes sure, before a holder's writes, that the lock still stands: the file at the path is the
  // one locked. When someone removed it meanwhile, nobody else may have locked one of that name and run
  // since: the file there now is locked and marked as this hold's, else Recheck fails ("the set-up lock of
  // <dir> was removed while this set-up held it, and another set-up ..."), and the holder must not write.
  errors::Status Recheck();

  // Ticket is what ObserveSetups would see right after this hold: a set-up that held the lock for a chore
  // of its own before its questions (finishing an interrupted rotation) takes the lock again with it and
  // still learns whether anybody else held it in between.
  SetupTicket Ticket() const;

 private:
  SetupLock(files::UniqueFd fd, dev_t dev, ino_t ino, std::string line, std::filesystem::path dir)
      : fd_(std::move(fd)), dev_(dev), ino_(ino), line_(std::move(line)), dir_(std::move(dir)) {}
  static errors::Result<SetupLock> TakeAfter(const std::filesystem::path& dir, const SetupTicket* seen,
                                             std::chrono::milliseconds timeout);

  files::UniqueFd fd_;  // closing it releases the flock
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string line_;  // the holder line this hold wrote
  std::filesystem::path dir_;
};

// The service lock keeps a second service off a home whose service runs: both would write session-token,
// and the second one's token, or its stop deleting the file, would lock clients out of the first. It is an
// flock on ".quorvane-service.lock", released by the kernel however the holder ends, holding the holder's
// line (what the service wants a second one to be told: its process id and ports).
inline constexpr std::string_view kServiceLockFileName = ".quorvane-service.lock";

// ServiceRunning is the detail of a ServiceLock::Take that found the lock held: the holder's line, empty
// when it could not be read.
struct ServiceRunning {
  std::string holder;
};

// ServiceLock is the held service lock of one home; destroying it removes the file and releases the lock.
class ServiceLock {
 public:
  // Take takes the lock of `dir` without waiting and writes `holder` into its file. While another process
  // holds it, it fails at once with a ServiceRunning detail ("a Quorvane service is already running on this
  // home (<dir>)") and changes nothing. Other failures name the step ("open /x: no such file or directory").
  static errors::Result<ServiceLock> Take(const std::filesystem::path& dir, std::string_view holder);

  ServiceLock(ServiceLock&& other) noexcept = default;
  ServiceLock& operator=(ServiceLock&& other) noexcept;
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  ~ServiceLock();

 private:
  ServiceLock(std::filesystem::path path, files::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void Release();

  std::filesystem::path path_;
  files::UniqueFd fd_;  // closing it releases the flock
};

}  // namespace quorvane::config
