/*
 * Checks the fake itself, so that tests built on it can rely on its answers. One test walks a
 * single service from creation to removal, one covers registry keys, failure switches and the
 * exact call log, and one runs a small handler through the dispatcher with requests queued in
 * advance.
 */
#include "platform/service_manager/fake_service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::service_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The account is left empty on purpose, as one test expects QueryConfig to turn that into
// "LocalSystem".
Registration Named(std::string name) {
  Registration r;
  r.name = std::move(name);
  r.display_name = "Display";
  r.command_line = "\"C:\\Program Files\\x.exe\"";
  return r;
}

// The manager's life of a service, as the actions meet it: each step and the error it must give.
TEST(FakeServiceManagerTest, MovesServicesThroughTheManagersStates) {
  FakeServiceManager fake;
  auto manager = fake.Connect();
  ASSERT_TRUE(manager);
  EXPECT_EQ((*manager)->Open("S").error().code, kErrorServiceDoesNotExist);
  auto created = (*manager)->Create(Named("S"));
  ASSERT_TRUE(created);
  EXPECT_EQ((*manager)->Create(Named("S")).error().code, kErrorServiceExists);
  // The reference points into the handle owned by `created`, so it must not be used after the
  // reset near the end.
  Service& s = **created;
  EXPECT_EQ(s.QueryConfig()->account, "LocalSystem");

  // The rows share one service and run in order, each starting from the state the row before left.
  // Moving or dropping a row changes what the later ones should expect.
  const struct {
    const char* name;
    std::function<Status()> step;
    std::uint32_t error;  // 0: succeeds
    State after;
  } kSteps[] = {
      {"stop a stopped service", [&] { return s.Stop(); }, kErrorServiceNotActive, State::kStopped},
      {"start", [&] { return s.Start(); }, 0, State::kStartPending},
      {"stop while it starts", [&] { return s.Stop(); }, kErrorServiceCannotAcceptControl, State::kStartPending},
      {"settle", [&] { fake.Settle(); return Status(); }, 0, State::kRunning},
      {"start a running service", [&] { return s.Start(); }, kErrorServiceAlreadyRunning, State::kRunning},
      {"stop", [&] { return s.Stop(); }, 0, State::kStopPending},
      {"delete", [&] { return s.Delete(); }, 0, State::kStopPending},
      {"delete again", [&] { return s.Delete(); }, kErrorServiceMarkedForDelete, State::kStopPending},
      {"settle", [&] { fake.Settle(); return Status(); }, 0, State::kStopped},
  };
  for (const auto& c : kSteps) {
    SCOPED_TRACE(c.name);
    const Status got = c.step();
    // Success is mapped to 0 so that a single comparison covers both the rows that succeed and
    // those that fail.
    EXPECT_EQ(got ? 0u : got.error().code, c.error);
    // This works even after the last settle, because the handle behind `s` is still open and keeps
    // the marked service in place.
    EXPECT_EQ(s.QueryStatus()->state, c.after);
  }
  // Marked for deletion and stopped, it goes with the last handle, and its key with it.
  EXPECT_EQ((*manager)->Create(Named("S")).error().code, kErrorServiceMarkedForDelete);
  EXPECT_TRUE(fake.HasKey("S"));
  // Closing the only handle takes the count from 1 to 0, which is the last condition for removal.
  created->reset();
  EXPECT_FALSE(fake.Find("S"));
  EXPECT_FALSE(fake.HasKey("S"));
}

// Goes through the read and write rights of a key, then a switch set and lifted, and compares the
// whole log at the end.
TEST(FakeServiceManagerTest, RegistryKeysAndFailureSwitches) {
  FakeServiceManager fake;
  EXPECT_EQ(fake.OpenServiceKey("S", KeyAccess::kRead).error().code, kErrorFileNotFound);
  fake.Install(Named("S"));
  {
    // The block closes both keys before the Connect calls, which fixes where the two CloseKey
    // lines fall in the expected log.
    auto read_only = fake.OpenServiceKey("S", KeyAccess::kRead);
    ASSERT_TRUE(read_only);
    EXPECT_EQ((*read_only)->ReadList("Environment").error().code, kErrorFileNotFound);
    const std::vector<std::string> entries{"A=1"};
    EXPECT_EQ((*read_only)->WriteList("Environment", entries).error().code, kErrorAccessDenied);
    auto writable = fake.OpenServiceKey("S", KeyAccess::kWrite);
    ASSERT_TRUE(writable);
    ASSERT_TRUE((*writable)->WriteList("Environment", entries));
    // Read through the older handle to show that both handles see the same stored values.
    EXPECT_THAT(*(*read_only)->ReadList("Environment"), ElementsAre("A=1"));
  }
  fake.Fail(FakeServiceManager::Op::kConnect, AccessDeniedError());
  EXPECT_EQ(fake.Connect().error().text, "Access is denied.");
  fake.Succeed(FakeServiceManager::Op::kConnect);
  EXPECT_TRUE(fake.Connect());
  // Refused calls are listed too: the first OpenKey, the first WriteList and the first Connect all
  // failed. Only the second Connect gave a connection, so there is a single CloseManager.
  EXPECT_THAT(fake.Calls(),
              ElementsAre("OpenKey(S, read)", "OpenKey(S, read)", "ReadList(S, Environment)",
                          "WriteList(S, Environment, [A=1])", "OpenKey(S, write)", "WriteList(S, Environment, [A=1])",
                          "ReadList(S, Environment)", "CloseKey(S)", "CloseKey(S)", "Connect()", "Connect()",
                          "CloseManager()"));
  fake.ClearCalls();
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

// Reports RUNNING before taking any request, so that the first one already carries a status, and
// keeps what it receives until a Stop ends the loop.
class CountingHandler final : public Handler {
 public:
  ExitCode Execute(std::span<const std::string>, Channel& channel) override {
    channel.Report({State::kRunning, kAcceptStop});
    for (;;) {
      const ChangeRequest request = channel.Receive();
      received.push_back(request);
      if (request.control == Control::kStop) {
        return ExitCode{true, 7};
      }
    }
  }
  std::vector<ChangeRequest> received;
};

// Both requests are queued first because RunDispatcher blocks this thread; without the Stop, the
// handler would wait forever.
TEST(FakeServiceManagerTest, DispatcherFeedsRequestsAndReportsTheServiceStopped) {
  FakeServiceManager fake;
  fake.SetStartArguments({"-x"});
  fake.Send(Control::kInterrogate, 4);
  fake.Send(Control::kStop, 1);
  CountingHandler handler;
  ASSERT_TRUE(fake.RunDispatcher("S", handler));
  ASSERT_EQ(handler.received.size(), 2u);
  EXPECT_EQ(handler.received[0].control, Control::kInterrogate);
  EXPECT_EQ(handler.received[0].code, 4u);
  // The queued Interrogate was sent before any report existed, yet it carries RUNNING, since the
  // status is attached on receipt.
  EXPECT_EQ(handler.received[0].current, (StatusReport{State::kRunning, kAcceptStop}));
  // The handler reports only RUNNING; the STOPPED entry comes from the dispatcher after Execute
  // has returned.
  EXPECT_THAT(fake.Reports(), ElementsAre(StatusReport{State::kRunning, kAcceptStop}, StatusReport{State::kStopped, 0}));
  EXPECT_EQ(fake.ExitCodeReported(), (ExitCode{true, 7}));
  EXPECT_THAT(fake.ArgumentsReceived(), ElementsAre("S", "-x"));
}

}  // namespace
}  // namespace quorvane::service_manager
