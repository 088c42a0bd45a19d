/*
 * Runs the service actions against a fake service manager and checks what a user and the system
 * would see: exit status, standard output, error output, log lines and the ordered list of manager
 * calls. A Harness owns the fake and the streams and hands them to HandleServiceAction, so no real
 * service is touched. Table cases put the fake into a state or make one operation fail, run an
 * action and compare whole texts and call lists. One longer test carries a single service from
 * install to uninstall, with later steps relying on the state that earlier ones left. The last
 * tests call the environment and log path helpers directly, without an action.
 */
#include "cmd/quorvane-service/service_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "cmd/quorvane-service/service_env.h"
#include "cmd/quorvane-service/test_log.h"
#include "platform/service_manager/fake_service_manager.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
namespace sm = service_manager;
using Op = sm::FakeServiceManager::Op;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;

// The blank in this path matters: the registered command line must be quoted, while the install
// output shows the bare path on its Binary line.
constexpr char kProgram[] = "/opt/Quorvane Service/bin/quorvane-service";
// This holds a blank too, but the environment entry QUORVANE_HOME=/srv/Quorvane Home is stored
// without quotes.
constexpr char kHome[] = "/srv/Quorvane Home";

// Stands for a service that is already registered, for tests that don't go through install. The
// command line carries its quotes, as install would have written it, because status prints that
// text unchanged.
sm::Registration Installed() {
  sm::Registration r;
  r.name = kServiceName;
  r.display_name = kServiceDisplayName;
  r.command_line = std::string("\"") + kProgram + "\"";
  return r;
}

// Harness is one run of the actions: the fake manager, both outputs, the lookups, the log.
struct Harness {
  // The context refers to this harness by reference and by captured pointer, so it must not
  // outlive it. The lookups read the fields when they are called, which lets a case replace
  // program or user_home after construction.
  ServiceActionContext Context() {
    return ServiceActionContext{
        .manager = fake,
        .out = out,
        .err = err,
        .executable_path = [this] { return program; },
        .user_home = [this] { return user_home; },
        .sleep = [this](std::chrono::milliseconds d) { fake.Note(text::Sprintf("Sleep(%dms)", d.count())); },
        .user_name = [this] { return user_name; },
    };
  }
  // Both streams are emptied first, so after several runs on one harness they hold the last run's
  // text alone. The fake's services and recorded calls and the log carry over from run to run.
  int Run(std::string_view action) {
    out.str("");
    err.str("");
    return HandleServiceAction(action, Context());
  }

  sm::FakeServiceManager fake;
  std::ostringstream out;
  std::ostringstream err;
  // Both lookups are held as results rather than plain paths, so a case can assign an error and
  // see how install reports it.
  errors::Result<fs::path> program = fs::path(kProgram);
  errors::Result<fs::path> user_home = fs::path("/home/ada");
  std::string user_name;
  // Failures to record the home directory are expected here as warnings, not in err, because
  // install still ends with status 0.
  LogCapture log;
};

// The complete output of an install with kHome. The home appears twice, as QUORVANE_HOME and as
// the start of the log path, and both must change when another home is expected.
constexpr char kInstalled[] =
    "Service 'QuorvaneService' installed.\n"
    "  Binary:        /opt/Quorvane Service/bin/quorvane-service\n"
    "  Account:       LocalSystem\n"
    "  QUORVANE_HOME: /srv/Quorvane Home\n"
    "  Log:           /srv/Quorvane Home/logs/service.log\n"
    "  Start:         Automatic\n"
    "\n"
    "Commands:\n"
    "  Start:     quorvane-service start\n"
    "  Stop:      quorvane-service stop\n"
    "  Status:    quorvane-service status\n"
    "  Uninstall: quorvane-service uninstall\n";

// Failures fall into two groups. Until the service has been created they give status 1 and no
// output. After that the install counts as done: refused recovery actions are passed over in
// silence, and an environment that can't be written is a logged warning.
TEST(InstallTest, OutputsCallsAndWarnings) {
  // The order is part of the check: Open comes first to find an existing service, the key is
  // opened after Create, and the handles are closed in reverse, with the manager last. The restart
  // delays are in milliseconds and the reset period in seconds, 86400 being one day.
  const std::vector<std::string> kCreated = {
      "Connect()",
      "Open(QuorvaneService)",
      "Create(QuorvaneService)",
      "SetRecoveryActions(QuorvaneService, [10000, 30000, 60000], 86400)",
      "OpenKey(QuorvaneService, write)",
      "ReadList(QuorvaneService, Environment)",
      "WriteList(QuorvaneService, Environment, [QUORVANE_HOME=/srv/Quorvane Home])",
      "CloseKey(QuorvaneService)",
      "CloseService(QuorvaneService)",
      "CloseManager()",
  };
  std::vector<std::string> in_user_home = kCreated;
  // Index 6 is the WriteList entry. A call added or removed before it shifts this index, and also
  // those picked out in the case where the key can't be opened, which leaves out entries 5 to 7:
  // read, write and close of the key.
  in_user_home[6] = "WriteList(QuorvaneService, Environment, [QUORVANE_HOME=/home/ada/.quorvane])";
  // kHome serves as a regular expression here, which works because it has no characters special to
  // one. The replacement changes both places where the home is printed.
  const std::string installed_in_user_home = std::regex_replace(kInstalled, std::regex(kHome), "/home/ada/.quorvane");
  const struct {
    std::string name;
    const char* quorvane_home;  // null: unset
    // An empty function means the case runs on a fresh fake; the loop tests for that before
    // calling it.
    std::function<void(Harness&)> setup;
    int status;
    std::string out, err;
    std::vector<std::string> log;
    // A refused call is still recorded, so a failed connection leaves "Connect()" and no
    // CloseManager. An empty list shows that the program and the home are looked up before the
    // manager is contacted.
    std::vector<std::string> calls;
  } kCases[] = {
      {"installed", kHome, {}, 0, kInstalled, "", {}, kCreated},
      {"home in the user's folder", nullptr, {}, 0, installed_in_user_home, "", {}, in_user_home},
      {"an empty QUORVANE_HOME counts as unset", "", {}, 0, installed_in_user_home, "", {}, in_user_home},
      {"already installed: nothing created", kHome, [](Harness& h) { h.fake.Install(Installed()); }, 1, "",
       "Service 'QuorvaneService' already installed. Uninstall first.\n", {},
       {"Connect()", "Open(QuorvaneService)", "CloseService(QuorvaneService)", "CloseManager()"}},
      {"not an administrator", kHome, [](Harness& h) { h.fake.Fail(Op::kConnect, sm::AccessDeniedError()); }, 1, "",
       "Error connecting to service manager: Access is denied.\n  Run as Administrator.\n", {}, {"Connect()"}},
      {"creation refused", kHome, [](Harness& h) { h.fake.Fail(Op::kCreate, sm::AccessDeniedError()); }, 1, "",
       "Error creating service: Access is denied.\n", {},
       {"Connect()", "Open(QuorvaneService)", "Create(QuorvaneService)", "CloseManager()"}},
      {"recovery actions refused: ignored", kHome,
       [](Harness& h) { h.fake.Fail(Op::kSetRecoveryActions, sm::AccessDeniedError()); }, 0, kInstalled, "", {},
       kCreated},
      {"key cannot be opened: a warning", kHome,
       [](Harness& h) { h.fake.Fail(Op::kOpenKey, sm::AccessDeniedError()); }, 0, kInstalled, "",
       {"Warning: could not set service env QUORVANE_HOME: Access is denied."},
       {kCreated[0], kCreated[1], kCreated[2], kCreated[3], kCreated[4], kCreated[8], kCreated[9]}},
      {"list cannot be read: written anew", kHome,
       [](Harness& h) { h.fake.Fail(Op::kReadList, sm::AccessDeniedError()); }, 0, kInstalled, "", {}, kCreated},
      {"list cannot be written: a warning", kHome,
       [](Harness& h) { h.fake.Fail(Op::kWriteList, sm::AccessDeniedError()); }, 0, kInstalled, "",
       {"Warning: could not write service env: Access is denied."}, kCreated},
      {"program not found", kHome,
       [](Harness& h) { h.program = std::unexpected(errors::New("cannot find the path of the running program")); },
       1, "", "Error: cannot find the path of the running program\n", {}, {}},
      {"no home directory", nullptr,
       [](Harness& h) { h.user_home = std::unexpected(errors::New("$HOME is not defined")); }, 1, "",
       "Error: cannot determine home directory: $HOME is not defined\n", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    test::ScopedEnv home("QUORVANE_HOME", c.quorvane_home);
    if (c.setup) {
      c.setup(h);
    }
    // Calls made while setting up are dropped, so the comparison covers the action alone.
    h.fake.ClearCalls();
    EXPECT_EQ(h.Run("install"), c.status);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_THAT(h.log.Lines(), ElementsAreArray(c.log));
    EXPECT_THAT(h.fake.Calls(), ElementsAreArray(c.calls));
  }
}

// Without QUORVANE_HOME the service gets .quorvane in the installing user's home folder, found as the other
// programs find it: HOME, or USERPROFILE on a Windows account, which sets no HOME.
TEST(InstallTest, TheUsersHomeFolderFromHomeOrUserProfile) {
  const std::string profile = "C:\\Users\\Ada";
  // Joined through fs::path so that the separator is the one of the system the test runs on, just
  // as in the code under test.
  const std::string in_profile = (fs::path(profile) / ".quorvane").string();
  const struct {
    std::string name;
    const char* home;  // null: unset
    const char* user_profile;
    std::string want;  // the recorded home; empty: none
    std::string err;
  } kCases[] = {
      {"HOME", "/home/ada", nullptr, "/home/ada/.quorvane", ""},
      {"HOME before USERPROFILE", "/home/ada", profile.c_str(), "/home/ada/.quorvane", ""},
      {"USERPROFILE without HOME", nullptr, profile.c_str(), in_profile, ""},
      {"an empty HOME counts as unset", "", profile.c_str(), in_profile, ""},
      {"neither", nullptr, "", "", "Error: cannot determine home directory: neither HOME nor USERPROFILE is set\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // QUORVANE_HOME has to be unset, since it would win over both variables tried here.
    test::ScopedEnv quorvane_home("QUORVANE_HOME", nullptr);
    test::ScopedEnv home("HOME", c.home);
    test::ScopedEnv user_profile("USERPROFILE", c.user_profile);
    Harness h;
    // Takes the answer of the real lookup in place of the harness's fixed folder. It must come
    // after the variables are set, because the lookup runs at this point and its result is stored.
    // The program path stays the harness's own.
    h.user_home = SystemActionContext(h.fake).user_home();
    EXPECT_EQ(h.Run("install"), c.err.empty() ? 0 : 1);
    EXPECT_EQ(h.err.str(), c.err);
    // Reads back what install recorded. In the failing case no service was created, so there is no
    // entry and the result is empty.
    EXPECT_EQ(GetServiceEnv(h.fake, kServiceName, "QUORVANE_HOME"), c.want);
  }
}

// The program's path with its blank is registered in quotes: unquoted, the manager would run
// "C:\Program" with the rest as arguments.
TEST(ServiceCommandLineTest, QuotedWhenItHoldsABlank) {
  // Backslashes are doubled only where a quote follows. In "C:\Program Files\..." they stay
  // single; in "C:\My Dir\" the last one would otherwise escape the closing quote. For a\"b the
  // one backslash becomes two and the quote gains its own, which makes three before the quote.
  const struct {
    const char* program;
    const char* want;
  } kCases[] = {
      {"/usr/bin/quorvane-service", "/usr/bin/quorvane-service"},
      {"C:\\Quorvane\\quorvane-service.exe", "C:\\Quorvane\\quorvane-service.exe"},
      {"C:\\Program Files\\Quorvane\\quorvane-service.exe", "\"C:\\Program Files\\Quorvane\\quorvane-service.exe\""},
      {"/opt/a\tb/quorvane-service", "\"/opt/a\tb/quorvane-service\""},
      {"C:\\My Dir\\", "\"C:\\My Dir\\\\\""},                 // a closing backslash doubled
      {"/opt/say \"hi\"", "\"/opt/say \\\"hi\\\"\""},             // quotes escaped
      {"/opt/a\\\"b", "\"/opt/a\\\\\\\"b\""},                    // backslashes before a quote doubled
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(ServiceCommandLine(c.program), c.want);
  }
}

// One service's life through the actions: what install registers field by field, and what status,
// start, stop and uninstall then see and do.
TEST(ServiceActionsTest, InstallStartStatusStopUninstall) {
  // A real folder is needed because status reads config.json from the service's home. The file
  // sets apiPort alone, so the static address below shows the default port 8000.
  test::TempDir service_home;
  service_home.Write("config.json", R"({"version":"3.5","service":{"apiPort":9100}})");
  test::ScopedEnv home("QUORVANE_HOME", service_home.Path().c_str());
  Harness h;
  // Stops the test at once on failure, since the steps below need the installed service.
  ASSERT_EQ(h.Run("install"), 0) << h.err.str();
  const auto s = h.fake.Find(kServiceName);
  ASSERT_TRUE(s);
  const sm::Registration& r = s->registration;
  EXPECT_EQ(r.name, "QuorvaneService");
  EXPECT_EQ(r.display_name, "Quorvane Universal Signing Service");
  EXPECT_EQ(r.description, "Quorvane document signing and verification API for browser and email plugins");
  EXPECT_EQ(r.type, sm::ServiceType::kOwnProcess);
  EXPECT_EQ(r.start, sm::StartType::kAutomatic);
  EXPECT_EQ(r.error_control, 0u);
  EXPECT_EQ(r.command_line, "\"/opt/Quorvane Service/bin/quorvane-service\"");
  EXPECT_EQ(r.load_order_group, "");
  EXPECT_THAT(r.dependencies, IsEmpty());
  // Install names no account, and status then shows the service under LocalSystem.
  EXPECT_EQ(r.account, "");
  EXPECT_EQ(r.password, "");
  // Asserted before the two lines below dereference it.
  ASSERT_TRUE(s->recovery);
  EXPECT_THAT(s->recovery->restart_delays_ms, ElementsAre(10'000, 30'000, 60'000));
  EXPECT_EQ(s->recovery->reset_period_s, 86'400u);
  EXPECT_EQ(s->state, sm::State::kStopped);  // installed, not started
  EXPECT_THAT(*h.fake.List(kServiceName, "Environment"), ElementsAre("QUORVANE_HOME=" + service_home.Path().native()));

  // Builds the part of the status output that is the same in the states seen here. The Binary line
  // shows the registered command line, quotes included, unlike the install output. The process and
  // address lines are added separately for the running service.
  const auto registered = [&](std::string_view state) {
    return text::Sprintf(
        "Service: QuorvaneService\n  Display: Quorvane Universal Signing Service\n  State:   %s\n"
        "  Binary:  \"/opt/Quorvane Service/bin/quorvane-service\"\n  Account: LocalSystem\n  Log:     %s\n",
        state, service_home.Path() / "logs" / "service.log");
  };
  EXPECT_EQ(h.Run("status"), 0);
  EXPECT_EQ(h.out.str(), registered("STOPPED"));

  EXPECT_EQ(h.Run("start"), 0);
  EXPECT_EQ(h.out.str(), "Service 'QuorvaneService' started.\n");
  EXPECT_EQ(h.fake.Find(kServiceName)->state, sm::State::kStartPending);  // not waited for
  EXPECT_EQ(h.Run("status"), 0);
  EXPECT_EQ(h.out.str(), registered("START PENDING"));
  // The fake stays in a pending state until it is told to settle, which makes the moment between
  // start and running observable. Here START PENDING becomes RUNNING.
  h.fake.Settle();
  EXPECT_EQ(h.Run("status"), 0);
  // Read after settling and not fixed in the test, because the fake picks the number when the
  // service is started through it.
  const std::uint32_t pid = h.fake.Find(kServiceName)->process_id;
  EXPECT_EQ(h.out.str(), registered("RUNNING") +
                             text::Sprintf("  PID:     %d\n  API:     https://127.0.0.1:9100\n"
                                           "  Static:  https://127.0.0.1:8000\n",
                                           pid));

  EXPECT_EQ(h.Run("stop"), 0);
  EXPECT_EQ(h.out.str(), "Service 'QuorvaneService' stopped.\n");
  EXPECT_EQ(h.fake.Find(kServiceName)->state, sm::State::kStopPending);  // not waited for
  // Lets the stop finish before uninstall. A service deleted while it is still stopping remains
  // findable, as the table test below shows, and the checks for a vanished registration and key
  // would then fail.
  h.fake.Settle();
  h.fake.ClearCalls();
  EXPECT_EQ(h.Run("uninstall"), 0);
  EXPECT_EQ(h.out.str(), "Service 'QuorvaneService' uninstalled.\n");
  // Stop is sent even though the service has already stopped, and the wait follows regardless.
  // Deletion comes after both.
  EXPECT_THAT(h.fake.Calls(), ElementsAre("Connect()", "Open(QuorvaneService)", "Stop(QuorvaneService)", "Sleep(2000ms)",
                                          "Delete(QuorvaneService)", "CloseService(QuorvaneService)", "CloseManager()"));
  EXPECT_FALSE(h.fake.Find(kServiceName));
  // The key that held the environment goes together with the registration, so no old home is left
  // for a later install.
  EXPECT_FALSE(h.fake.HasKey(kServiceName));
  EXPECT_EQ(h.Run("status"), 0);
  EXPECT_EQ(h.out.str(), "Service 'QuorvaneService': NOT INSTALLED\n");
  EXPECT_EQ(h.err.str(), "");
}

// Stopping a stopped service or starting a running one is an error when asked for directly, yet
// the same failed stop doesn't hold up an uninstall. The unknown action expects no calls at all:
// the word is rejected before the manager is contacted.
TEST(ServiceActionsTest, UninstallStartAndStopOverTheManagersConditions) {
  // Gives a setup that installs the service in the given state. A stopped one has process id 0,
  // any other 4321.
  const auto in_state = [](sm::State state) {
    return [state](Harness& h) { h.fake.Install(Installed(), state, state == sm::State::kStopped ? 0 : 4321); };
  };
  // Runs two setups in order, for cases that need an installed service and a failing operation.
  // They are captured by value because the parameters are gone by the time the returned function
  // runs.
  const auto both = [](std::function<void(Harness&)> a, std::function<void(Harness&)> b) {
    return [a, b](Harness& h) {
      a(h);
      b(h);
    };
  };
  // With no service handle opened there is no CloseService, but the manager is still closed. The
  // cases where opening is refused make the same calls and differ in the message alone.
  const std::vector<std::string> kNotFound = {"Connect()", "Open(QuorvaneService)", "CloseManager()"};
  const struct {
    std::string name;
    std::string action;
    std::function<void(Harness&)> setup;
    int status;
    std::string out, err;
    std::vector<std::string> calls;
    // Uninstalling a running service leaves kStopPending: the noted sleep doesn't move the fake
    // on, so the deletion is still waiting for the service to stop.
    std::optional<sm::State> after;  // none: not installed any more
  } kCases[] = {
      {"uninstall a running service", "uninstall", in_state(sm::State::kRunning), 0,
       "Service 'QuorvaneService' uninstalled.\n", "",
       {"Connect()", "Open(QuorvaneService)", "Stop(QuorvaneService)", "Sleep(2000ms)", "Delete(QuorvaneService)",
        "CloseService(QuorvaneService)", "CloseManager()"},
       sm::State::kStopPending},
      {"uninstall a stopped one: the failed stop is ignored", "uninstall", in_state(sm::State::kStopped), 0,
       "Service 'QuorvaneService' uninstalled.\n", "",
       {"Connect()", "Open(QuorvaneService)", "Stop(QuorvaneService)", "Sleep(2000ms)", "Delete(QuorvaneService)",
        "CloseService(QuorvaneService)", "CloseManager()"},
       std::nullopt},
      {"uninstall what is not installed", "uninstall", {}, 1, "", "Service 'QuorvaneService' not found.\n", kNotFound,
       std::nullopt},
      {"uninstall, deletion refused", "uninstall",
       both(in_state(sm::State::kStopped), [](Harness& h) { h.fake.Fail(Op::kDelete, sm::AccessDeniedError()); }), 1,
       "", "Error deleting service: Access is denied.\n",
       {"Connect()", "Open(QuorvaneService)", "Stop(QuorvaneService)", "Sleep(2000ms)", "Delete(QuorvaneService)",
        "CloseService(QuorvaneService)", "CloseManager()"},
       sm::State::kStopped},
      {"uninstall, service cannot be opened", "uninstall",
       both(in_state(sm::State::kRunning), [](Harness& h) { h.fake.Fail(Op::kOpen, sm::AccessDeniedError()); }), 1, "",
       "Error deleting service: Access is denied.\n", kNotFound, sm::State::kRunning},
      {"start a stopped service", "start", in_state(sm::State::kStopped), 0, "Service 'QuorvaneService' started.\n", "",
       {"Connect()", "Open(QuorvaneService)", "Start(QuorvaneService, [])", "CloseService(QuorvaneService)",
        "CloseManager()"},
       sm::State::kStartPending},
      {"start a running one", "start", in_state(sm::State::kRunning), 1, "",
       "Error starting service: An instance of the service is already running.\n",
       {"Connect()", "Open(QuorvaneService)", "Start(QuorvaneService, [])", "CloseService(QuorvaneService)",
        "CloseManager()"},
       sm::State::kRunning},
      {"start what is not installed", "start", {}, 1, "",
       "Service 'QuorvaneService' not found. Run 'quorvane-service install' first.\n", kNotFound, std::nullopt},
      {"start, service cannot be opened", "start",
       both(in_state(sm::State::kStopped), [](Harness& h) { h.fake.Fail(Op::kOpen, sm::AccessDeniedError()); }), 1, "",
       "Error starting service: Access is denied.\n", kNotFound, sm::State::kStopped},
      {"stop a running service", "stop", in_state(sm::State::kRunning), 0, "Service 'QuorvaneService' stopped.\n", "",
       {"Connect()", "Open(QuorvaneService)", "Stop(QuorvaneService)", "CloseService(QuorvaneService)",
        "CloseManager()"},
       sm::State::kStopPending},
      {"stop one that is not running", "stop", in_state(sm::State::kStopped), 1, "",
       "Error stopping service: The service has not been started.\n",
       {"Connect()", "Open(QuorvaneService)", "Stop(QuorvaneService)", "CloseService(QuorvaneService)",
        "CloseManager()"},
       sm::State::kStopped},
      {"stop what is not installed", "stop", {}, 1, "", "Service 'QuorvaneService' not found.\n", kNotFound,
       std::nullopt},
      {"stop, service cannot be opened", "stop",
       both(in_state(sm::State::kRunning), [](Harness& h) { h.fake.Fail(Op::kOpen, sm::AccessDeniedError()); }), 1, "",
       "Error stopping service: Access is denied.\n", kNotFound, sm::State::kRunning},
      {"an unknown action", "restart", in_state(sm::State::kRunning), 1, "", "Unknown service action: restart\n", {},
       sm::State::kRunning},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.setup) {
      c.setup(h);
    }
    h.fake.ClearCalls();
    EXPECT_EQ(h.Run(c.action), c.status);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_THAT(h.fake.Calls(), ElementsAreArray(c.calls));
    const auto after = h.fake.Find(kServiceName);
    // Compares presence and state in one step: a service that is gone gives nullopt, which equals
    // an expected nullopt and no state.
    EXPECT_EQ(after ? std::optional(after->state) : std::nullopt, c.after);
  }
}

TEST(ServiceActionsTest, EveryActionNeedsTheManager) {
  // Refused on Windows: the rights are missing. No manager at all (Linux): the systemd unit is what works,
  // run as the user whose home it serves, with that home.
  const std::string kSystemd =
      "  Here the service runs under systemd: save what 'quorvane-service --systemd' prints as\n"
      "  /etc/systemd/system/quorvane.service; run as the user whose home it serves, it names that user and "
      "home:\n"
      "    User=ada\n";
  const struct {
    std::string_view name;
    // The error code decides the advice: kErrorCallNotImplemented brings the systemd lines, access
    // denied the hint to run as Administrator. The message itself is printed in either case.
    sm::Error failure;
    const char* home;  // QUORVANE_HOME; none: the user's home folder
    std::string err;
  } kCases[] = {
      {"access denied", sm::AccessDeniedError(), kHome,
       "Error connecting to service manager: Access is denied.\n  Run as Administrator.\n"},
      {"no manager",
       {sm::kErrorCallNotImplemented, "no Windows service control manager on this system"},
       kHome,
       "Error connecting to service manager: no Windows service control manager on this system\n" + kSystemd +
           "    Environment=QUORVANE_HOME=/srv/Quorvane Home\n"
           "  then: systemctl daemon-reload && systemctl enable --now quorvane (and systemctl status quorvane)\n"},
      {"no manager, the user's home",
       {sm::kErrorCallNotImplemented, "no Windows service control manager on this system"},
       nullptr,
       "Error connecting to service manager: no Windows service control manager on this system\n" + kSystemd +
           "    Environment=QUORVANE_HOME=/home/ada/.quorvane\n"
           "  then: systemctl daemon-reload && systemctl enable --now quorvane (and systemctl status quorvane)\n"},
  };
  for (const auto& c : kCases) {
    // The same text is expected from all five actions, status included, which here returns 1
    // although it returns 0 for a service that isn't installed.
    for (const char* action : {"install", "uninstall", "start", "stop", "status"}) {
      SCOPED_TRACE(std::string(c.name) + " " + action);
      Harness h;
      h.user_name = "ada";
      test::ScopedEnv home("QUORVANE_HOME", c.home);
      // Set before the run so that the very first call fails. No connection was made, so the
      // single recorded call has no CloseManager after it.
      h.fake.Fail(Op::kConnect, c.failure);
      EXPECT_EQ(h.Run(action), 1);
      EXPECT_EQ(h.out.str(), "");
      EXPECT_EQ(h.err.str(), c.err);
      EXPECT_THAT(h.fake.Calls(), ElementsAre("Connect()"));
    }
  }
}

// Takes the service through the state numbers and checks the full output. Only state 4 brings the
// process and address lines; paused and pending services get none.
TEST(QueryStatusTest, StateNamesAndTheRunningServicesLines) {
  test::TempDir service_home;
  service_home.Write("config.json", R"({"version":"3.5","service":{"apiPort":9100}})");
  const std::string log = (service_home.Path() / "logs" / "service.log").native();
  const std::string registered = "Service: QuorvaneService\n  Display: Quorvane Universal Signing Service\n";
  const std::string rest =
      "  Binary:  \"/opt/Quorvane Service/bin/quorvane-service\"\n  Account: LocalSystem\n  Log:     " + log + "\n";
  // Plain numbers rather than enumerators, so that 0 and 99, which have no name, can be cast to a
  // state and must print as UNKNOWN.
  const struct {
    std::uint32_t state;
    std::string name;
  } kStates[] = {{1, "STOPPED"}, {2, "START PENDING"},    {3, "STOP PENDING"}, {4, "RUNNING"},
                 {5, "CONTINUE PENDING"}, {6, "PAUSE PENDING"}, {7, "PAUSED"}, {0, "UNKNOWN"}, {99, "UNKNOWN"}};
  for (const auto& c : kStates) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The process id is 4321 in all states, so a missing PID line shows that the state decides,
    // not a zero id.
    h.fake.Install(Installed(), static_cast<sm::State>(c.state), 4321);
    h.fake.SetList(kServiceName, "Environment",
                   std::vector<std::string>{"QUORVANE_HOME=" + service_home.Path().native()});
    EXPECT_EQ(h.Run("status"), 0);
    std::string want = registered + "  State:   " + c.name + "\n" + rest;
    if (c.state == 4) {
      want += "  PID:     4321\n  API:     https://127.0.0.1:9100\n  Static:  https://127.0.0.1:8000\n";
    }
    EXPECT_EQ(h.out.str(), want);
    EXPECT_EQ(h.err.str(), "");
  }
}

// Status must describe the home the service runs with, not the one of the process asking. The two
// folders have different ports, so a mix-up would show in the addresses.
TEST(QueryStatusTest, PortsFromTheServicesHome) {
  test::TempDir service_home;
  test::TempDir process_home;
  process_home.Write("config.json", R"({"version":"3.5","service":{"apiPort":9200,"staticPort":9300}})");
  test::ScopedEnv home("QUORVANE_HOME", process_home.Path().c_str());
  // This variable overrides the log path, so it is unset to let the path follow the home.
  test::ScopedEnv log_file("QUORVANE_LOG_FILE", nullptr);
  const struct {
    std::string name;
    // A missing or broken file leads to the defaults 8080 and 8000, not to the process home's 9200
    // and 9300. Those appear only in the case where the service's environment names no home.
    std::optional<std::string> config;  // of the service's home
    bool home_in_environment;
    std::string log, api, statics;
  } kCases[] = {
      {"apiPort alone", R"({"version":"3.5","service":{"apiPort":9100}})", true,
       (service_home.Path() / "logs/service.log").native(), "9100", "8000"},
      {"ports 0 count as none", R"({"version":"3.5","service":{"apiPort":0,"staticPort":0}})", true,
       (service_home.Path() / "logs/service.log").native(), "8080", "8000"},
      {"no config.json", std::nullopt, true, (service_home.Path() / "logs/service.log").native(), "8080", "8000"},
      {"an unreadable config.json", "{", true, (service_home.Path() / "logs/service.log").native(), "8080", "8000"},
      {"no home in its environment: this process's", std::nullopt, false,
       (process_home.Path() / "logs/service.log").native(), "9200", "9300"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The folder is shared by the cases, so the previous file has to go. Removing a file that
    // isn't there is no error.
    fs::remove(service_home.Path() / "config.json");
    if (c.config) {
      service_home.Write("config.json", *c.config);
    }
    Harness h;
    h.fake.Install(Installed(), sm::State::kRunning, 77);
    if (c.home_in_environment) {
      h.fake.SetList(kServiceName, "Environment", std::vector<std::string>{"QUORVANE_HOME=" + service_home.Path().native()});
    }
    EXPECT_EQ(h.Run("status"), 0);
    // Compares the end of the output, from the Log line on; the lines before it are covered by the
    // previous test.
    EXPECT_THAT(h.out.str(), ::testing::EndsWith("  Log:     " + c.log + "\n  PID:     77\n  API:     https://127.0.0.1:" +
                                                 c.api + "\n  Static:  https://127.0.0.1:" + c.statics + "\n"));
  }
}

// A failed configuration query doesn't fail status: Display, Binary and Account are left blank
// while the state is still shown. The Log line stays complete because the home comes from the
// service's environment, which is read separately.
TEST(QueryStatusTest, Failures) {
  const struct {
    std::string name;
    std::function<void(Harness&)> setup;
    int status;
    std::string out, err;
  } kCases[] = {
      {"not installed", {}, 0, "Service 'QuorvaneService': NOT INSTALLED\n", ""},
      // Only a missing service is NOT INSTALLED: one that cannot be opened is a failure.
      {"service cannot be opened", [](Harness& h) { h.fake.Fail(Op::kOpen, sm::AccessDeniedError()); }, 1, "",
       "Error querying service: Access is denied.\n"},
      {"status cannot be queried", [](Harness& h) { h.fake.Fail(Op::kQueryStatus, sm::AccessDeniedError()); }, 1, "",
       "Error querying service: Access is denied.\n"},
      {"configuration cannot be read: empty fields",
       [](Harness& h) { h.fake.Fail(Op::kQueryConfig, sm::AccessDeniedError()); }, 0,
       "Service: QuorvaneService\n  Display: \n  State:   STOPPED\n  Binary:  \n  Account: \n"
       "  Log:     /srv/Quorvane Home/logs/service.log\n",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The case is picked out by its name, so renaming it would install the service and change what
    // is tested.
    if (c.name != "not installed") {
      h.fake.Install(Installed());
      h.fake.SetList(kServiceName, "Environment", std::vector<std::string>{std::string("QUORVANE_HOME=") + kHome});
    }
    if (c.setup) {
      c.setup(h);
    }
    EXPECT_EQ(h.Run("status"), c.status);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), c.err);
  }
}

// An entry is replaced when its name matches up to the equals sign and a value follows. Thus
// QUORVANE_HOMES is left alone, and "QUORVANE_HOME=" stays with the new entry added behind it.
// Other entries keep their places.
TEST(ServiceEnvTest, SetReplacesTheFirstEntryWithAValueOrAppends) {
  using List = std::vector<std::string>;
  const struct {
    std::string name;
    std::optional<List> before;  // none: no list yet
    bool unreadable;
    List after;
  } kCases[] = {
      {"no list", std::nullopt, false, {"QUORVANE_HOME=/new"}},
      {"an empty list", List{}, false, {"QUORVANE_HOME=/new"}},
      {"replaced in place", List{"A=1", "QUORVANE_HOME=x", "B=2"}, false, {"A=1", "QUORVANE_HOME=/new", "B=2"}},
      {"only the first", List{"QUORVANE_HOME=x", "QUORVANE_HOME=y"}, false, {"QUORVANE_HOME=/new", "QUORVANE_HOME=y"}},
      {"an entry without a value stays", List{"QUORVANE_HOME="}, false, {"QUORVANE_HOME=", "QUORVANE_HOME=/new"}},
      {"a longer name is another variable", List{"QUORVANE_HOMES=x"}, false, {"QUORVANE_HOMES=x", "QUORVANE_HOME=/new"}},
      {"an unreadable list counts as empty", List{"A=1"}, true, {"QUORVANE_HOME=/new"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.fake.Install(Installed());
    h.fake.SetList(kServiceName, "Environment", c.before);
    // Reading fails here but writing doesn't, so the new list replaces the old one whole: from A=1
    // only the new QUORVANE_HOME entry remains.
    if (c.unreadable) {
      h.fake.Fail(Op::kReadList, sm::AccessDeniedError());
    }
    SetServiceEnv(h.fake, kServiceName, "QUORVANE_HOME", "/new");
    // The list is dereferenced even where there was none before, so setting the variable must have
    // created it.
    EXPECT_THAT(*h.fake.List(kServiceName, "Environment"), ElementsAreArray(c.after));
    // A list that can't be read isn't reported; the log stays empty in that case too.
    EXPECT_THAT(h.log.Lines(), IsEmpty());
  }
}

// The first entry with the name decides, even when its value is empty. When no value is found,
// whatever the cause, the lookup gives an empty string and the log path falls back to the
// process's own home.
TEST(ServiceEnvTest, GetAndTheLogPathWithKeyValueOrEntryMissing) {
  test::ScopedEnv home("QUORVANE_HOME", "/process/home");
  test::ScopedEnv log_file("QUORVANE_LOG_FILE", nullptr);
  using List = std::vector<std::string>;
  const struct {
    std::string name;
    // False leaves the service uninstalled, so there is no key to open at all.
    bool key;
    std::optional<List> list;
    bool unreadable;
    std::string value;
    std::string log;
  } kCases[] = {
      {"set", true, List{"A=1", "QUORVANE_HOME=/svc home"}, false, "/svc home", "/svc home/logs/service.log"},
      {"the first entry counts", true, List{"QUORVANE_HOME=/one", "QUORVANE_HOME=/two"}, false, "/one",
       "/one/logs/service.log"},
      {"an empty value", true, List{"QUORVANE_HOME=", "QUORVANE_HOME=/two"}, false, "", "/process/home/logs/service.log"},
      {"no such entry", true, List{"A=1", "QUORVANE_HOMES=/x"}, false, "", "/process/home/logs/service.log"},
      {"no list", true, std::nullopt, false, "", "/process/home/logs/service.log"},
      {"list unreadable", true, List{"QUORVANE_HOME=/x"}, true, "", "/process/home/logs/service.log"},
      {"no key", false, std::nullopt, false, "", "/process/home/logs/service.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A bare fake is enough, as the helpers take the manager directly and print nothing.
    sm::FakeServiceManager fake;
    if (c.key) {
      fake.Install(Installed());
      fake.SetList(kServiceName, "Environment", c.list);
    }
    if (c.unreadable) {
      fake.Fail(Op::kReadList, sm::AccessDeniedError());
    }
    EXPECT_EQ(GetServiceEnv(fake, kServiceName, "QUORVANE_HOME"), c.value);
    EXPECT_EQ(ServiceLogPath(fake, kServiceName), c.log);
  }
  // Takes the place of the unset value above for the rest of the test. The fake below has no
  // service, which shows that the override needs neither a registration nor a home.
  test::ScopedEnv forced("QUORVANE_LOG_FILE", "/var/log/quorvane.log");
  sm::FakeServiceManager fake;
  EXPECT_EQ(ServiceLogPath(fake, kServiceName), "/var/log/quorvane.log");
}

}  // namespace
}  // namespace quorvane::service
