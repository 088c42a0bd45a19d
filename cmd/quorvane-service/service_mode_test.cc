#include "cmd/quorvane-service/service_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cmd/quorvane-service/logfile.h"
#include "cmd/quorvane-service/test_log.h"
#include "platform/http/http.h"
#include "platform/service_manager/fake_service_manager.h"
#include "platform/text/format.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
namespace sm = service_manager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr sm::StatusReport kStartPending{sm::State::kStartPending, 0};
constexpr sm::StatusReport kRunning{sm::State::kRunning, sm::kAcceptStop | sm::kAcceptShutdown};
constexpr sm::StatusReport kStopPending{sm::State::kStopPending, 0};
constexpr sm::StatusReport kStopped{sm::State::kStopped, 0};
constexpr auto kWait = std::chrono::seconds(60);

// ServiceHomeTest gives the service a home of its own and takes the log file away again afterwards.
class ServiceHomeTest : public ::testing::Test {
 protected:
  ~ServiceHomeTest() override { SetLogFile(nullptr); }

  // LogMessages are the lines of the service's log file without their time stamps.
  std::vector<std::string> LogMessages() const { return testing::LogMessages(home_.Read("logs/service.log")); }

  test::TempHome home_;
  test::ScopedEnv quorvane_home_{"QUORVANE_HOME", home_.Path().c_str()};
  test::ScopedEnv log_file_{"QUORVANE_LOG_FILE", nullptr};
  sm::FakeServiceManager fake_;
};

using ServiceModeTest = ServiceHomeTest;

// RealServersAnswerOn runs the service as the manager would with the ports of config.json (`api`, `statics`),
// asks its API while it runs and checks that both servers are gone after the stop.
void RealServersAnswerOn(const test::TempHome& home, int api, int statics) {
  sm::FakeServiceManager fake;
  fake.SetStartArguments({"--api-port", "1"});  // not used
  int status = -1;
  std::thread dispatcher([&] { status = RunAsWindowsService(fake); });

  ASSERT_TRUE(fake.WaitForReport(sm::State::kRunning, kWait)) << "the service did not come up";
  const auto get = [&](int port) {
    http::Request req;
    req.url = text::Sprintf("https://127.0.0.1:%d/health", port);
    req.ca_file = (home.Path() / "localhost.crt").native();
    req.timeout = std::chrono::seconds(30);
    return http::Do(req);
  };
  auto health = get(api);
  EXPECT_TRUE(health && health->status == 200) << (health ? health->body : health.error().Text());
  EXPECT_TRUE(fs::exists(home.Path() / "session-token"));

  fake.Send(sm::Control::kStop, 1);
  dispatcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(fake.Reports(), ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
  EXPECT_FALSE(fs::exists(home.Path() / "session-token"));
  EXPECT_FALSE(get(api));
  EXPECT_FALSE(get(statics));
  const std::string log = home.Read("logs/service.log");
  EXPECT_THAT(log, HasSubstr(text::Sprintf("  API:    https://127.0.0.1:%d\n", api)));
  EXPECT_THAT(log, HasSubstr("Shutting down...\n"));
}

TEST_F(ServiceModeTest, StartsReportsAndStopsOnStopOrShutdown) {
  for (const sm::Control last : {sm::Control::kStop, sm::Control::kShutdown}) {
    SCOPED_TRACE(last == sm::Control::kStop ? "stop" : "shutdown");
    fs::remove_all(home_.Path() / "logs");
    int starts = 0;
    int stops = 0;
    QuorvaneService service(
        [&] {
          ++starts;
          EXPECT_THAT(fake_.Reports(), ElementsAre(kStartPending));
          Log("(servers started)");
        },
        [&] {
          ++stops;
          EXPECT_EQ(fake_.Reports().back(), kStopPending);
          Log("(servers stopped)");
        });
    fake_.SetStartArguments({"--api-port", "1"});
    fake_.Send(sm::Control::kInterrogate, 4);
    fake_.Send(sm::Control::kOther, 2);  // pause: ignored
    fake_.Send(last, last == sm::Control::kStop ? 1 : 5);

    EXPECT_EQ(RunAsWindowsService(fake_, service), 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    // The Interrogate reports RUNNING once more; the dispatcher reports the end.
    EXPECT_THAT(fake_.Reports(), ElementsAre(kStartPending, kRunning, kRunning, kStopPending, kStopped));
    EXPECT_EQ(fake_.ExitCodeReported(), (sm::ExitCode{false, 0}));
    EXPECT_THAT(LogMessages(), ElementsAre("Logging to " + (home_.Path() / "logs" / "service.log").native(),
                                           "Starting as Windows service...", "(servers started)", "Service started",
                                           "Service stopping...", "(servers stopped)"));
  }
}

TEST_F(ServiceModeTest, DispatcherFailureExitsOne) {
  fake_.Fail(sm::FakeServiceManager::Op::kRunDispatcher,
             sm::Error{1063, "The service process could not connect to the service controller."});
  bool started = false;
  QuorvaneService service([&] { started = true; }, [] {});
  EXPECT_EQ(RunAsWindowsService(fake_, service), 1);
  EXPECT_FALSE(started);
  EXPECT_THAT(fake_.Calls(), ElementsAre("RunDispatcher(QuorvaneService)"));
  EXPECT_THAT(LogMessages(),
              ElementsAre("Logging to " + (home_.Path() / "logs" / "service.log").native(),
                          "Starting as Windows service...",
                          "Service failed: The service process could not connect to the service controller."));
}

// The service as the manager runs it, with the real servers on free ports of its home's config.json. A server
// that cannot bind its port ends the service's process, so each try runs in a child process of its own, and a
// try whose port another process took meanwhile is made again on new ports.
TEST_F(ServiceModeTest, RealServersAnswerWhileRunningAndAreGoneAfterStop) {
  const auto one_try = [&](bool) {
    const int api = test::FreePort();
    const int statics = test::FreePort();
    home_.Write("config.json", text::Sprintf(R"({"version":"3.5","service":{"apiPort":%d,"staticPort":%d}})", api,
                                             statics));
    fs::remove_all(home_.Path() / "logs");
    const pid_t child = ::fork();
    if (child == 0) {
      RealServersAnswerOn(home_, api, statics);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int status = test::StartOnFreePorts(
      one_try, [&](int status) {
        return status != 0 && fs::exists(home_.Path() / "logs/service.log") &&
               test::SaysAddressInUse(home_.Read("logs/service.log"));
      });
  EXPECT_EQ(status, 0) << "the failures above are the child's";
}

}  // namespace
}  // namespace quorvane::service
