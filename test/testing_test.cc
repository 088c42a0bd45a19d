/*
 * Checks the shared test helpers against real processes, sockets and files. The Run tests drive
 * /bin/sh with small scripts and look at the outputs, status and signal that come back; the port
 * tests open sockets of their own beside the helpers' ones; the pattern and path tests compare
 * plain values. HoldsPortTest also forks a second process, so that ownership of a port can be told
 * apart from a port that merely answers. Pattern supplies the bytes for the pipe and folder tests.
 */
#include "test/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/daemon.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const fs::path kSh = "/bin/sh";

TEST(RunTest, CapturesBothOutputsAndExitStatus) {
  // The status 3 is neither success nor a usual failure code, so it can only have come from the
  // script.
  auto run = test::Run(kSh, {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.stdout_text, "out\n");
  EXPECT_EQ(run.stderr_text, "err\n");
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.term_signal, 0);
}

TEST(RunTest, EnvironmentIsTheParentsWithChanges) {
  ::setenv("QUORVANE_RUN_TEST_KEPT", "parent", 1);
  ::setenv("QUORVANE_RUN_TEST_CHANGED", "parent", 1);
  ::setenv("QUORVANE_RUN_TEST_REMOVED", "parent", 1);
  // An entry NAME=value sets a variable and a bare NAME removes it. The value starts after the
  // first equals sign, so NEW arrives as a=b. The form ${X-unset} prints "unset" only for a
  // variable that does not exist; one left empty would print nothing and fail the comparison.
  auto run = test::Run(kSh,
                       {"-c", "echo \"$QUORVANE_RUN_TEST_KEPT|$QUORVANE_RUN_TEST_CHANGED|"
                              "${QUORVANE_RUN_TEST_REMOVED-unset}|$QUORVANE_RUN_TEST_NEW\""},
                       {"QUORVANE_RUN_TEST_CHANGED=child", "QUORVANE_RUN_TEST_REMOVED",
                        "QUORVANE_RUN_TEST_NEW=a=b"});
  EXPECT_EQ(run.stdout_text, "parent|child|unset|a=b\n");
  auto env = ChildEnvironment({"QUORVANE_RUN_TEST_CHANGED=x", "QUORVANE_RUN_TEST_CHANGED=y"});
  auto changed = [](const std::string& e) { return e.starts_with("QUORVANE_RUN_TEST_CHANGED="); };
  // Of two changes to one name the later wins, and the parent's own entry must be gone as well:
  // one entry in all, with the value y.
  EXPECT_EQ(std::ranges::count_if(env, changed), 1);
  EXPECT_NE(std::ranges::find(env, "QUORVANE_RUN_TEST_CHANGED=y"), env.end());
}

TEST(RunTest, TempHomeGivesItsVariables) {
  TempHome home;
  auto run = test::Run(kSh, {"-c", "echo \"$QUORVANE_HOME\"; echo \"$HOME\""}, home);
  EXPECT_EQ(run.stdout_text, home.Path().native() + "\n" + home.UserHome().native() + "\n");
  EXPECT_EQ(home.Path(), home.UserHome() / ".quorvane");
  // The home must be mode 0700: all rights for the owner, none for group or others.
  EXPECT_EQ(fs::status(home.Path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(RunTest, FeedsStdinWhileReadingLargeOutputs) {
  // More than any pipe buffer in each direction: a runner that reads or writes one pipe at a time hangs.
  auto bytes = Pattern(3 << 20);
  std::string input(bytes.begin(), bytes.end());
  auto run = test::Run(kSh, {"-c", "tee /dev/stderr"}, {}, input);
  EXPECT_EQ(run.exit_status, 0);
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary data; the size
  // is given instead.
  EXPECT_TRUE(run.stdout_text == input) << "stdout differs, " << run.stdout_text.size() << " bytes";
  EXPECT_TRUE(run.stderr_text == input) << "stderr differs, " << run.stderr_text.size() << " bytes";
}

TEST(RunTest, ChildThatStopsReadingDoesNotHurtTheParent) {
  // The child takes one byte of 1048576 and ends, so the parent is left writing to a pipe without
  // a reader. That raises SIGPIPE, which would kill the test process if the runner did not deal
  // with it.
  auto run = test::Run(kSh, {"-c", "head -c 1; echo"}, {}, std::string(1 << 20, 'x'));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.stdout_text, "x\n");
}

TEST(RunTest, TimeOutKillsTheProgramAndWhatItStarted) {
  // The background sleep inherits the output pipes. If only the shell were killed, those pipes
  // would stay open for up to 30 seconds and a reader waiting for their end would wait with them.
  auto run = test::Run(kSh, {"-c", "echo started; sleep 30 & sleep 30; echo never"}, {}, "", 300ms);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.term_signal, SIGKILL);
  // Follows the shell's convention for a death by signal: 128 + 9 gives 137.
  EXPECT_EQ(run.exit_status, 128 + SIGKILL);
  EXPECT_EQ(run.stdout_text, "started\n");
}

TEST(RunTest, SignalAndMissingProgram) {
  auto killed = test::Run(kSh, {"-c", "kill -TERM $$"});
  EXPECT_EQ(killed.term_signal, SIGTERM);
  EXPECT_EQ(killed.exit_status, 128 + SIGTERM);
  // A program that dies of a signal by itself must not look like one the runner killed for taking
  // too long.
  EXPECT_FALSE(killed.timed_out);

  auto missing = test::Run("/nonexistent/quorvane-program", {});
  // 127 is the status a shell gives for a command it cannot find; the text on stderr has to name
  // the path.
  EXPECT_EQ(missing.exit_status, 127);
  EXPECT_THAT(missing.stderr_text, HasSubstr("/nonexistent/quorvane-program"));
}

TEST(TempDirTest, WritesReadsAndRemovesEverything) {
  // Declared outside the block so the path is still known after TempDir's destructor has run.
  fs::path root;
  {
    TempDir dir;
    root = dir.Path();
    ASSERT_TRUE(fs::is_directory(root));
    fs::path file = dir.Write("a/b/c.txt", "hello");
    EXPECT_EQ(file, root / "a/b/c.txt");
    EXPECT_EQ(dir.Read("a/b/c.txt"), "hello");
    auto bytes = Pattern(1000);
    dir.Write("bin", bytes);
    EXPECT_TRUE(dir.Read("bin") == std::string(bytes.begin(), bytes.end()));
    // A folder the test locked up is removed as well.
    fs::permissions(root / "a", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(PathsTest, ProgramAndSourcePaths) {
  // Checks the last two parts of the path only, so the program need not have been built.
  EXPECT_EQ(ProgramPath("quorvane-setup").filename(), "quorvane-setup");
  EXPECT_EQ(ProgramPath("quorvane-setup").parent_path().filename(), "bin");
  EXPECT_TRUE(fs::exists(SourcePath("CMakeLists.txt")));
  EXPECT_TRUE(fs::exists(SourcePath("test/testing.h")));
}

// Every test is declared with both variables; a test that got only the first would quietly fall back to the
// configured source dir.
TEST(PathsTest, CTestGivesTheWholeDeclaredEnvironment) {
  const char* build = std::getenv("QUORVANE_BUILD_DIR");
  if (build == nullptr) {
    // Without the build variable there is no CTest environment to check, so a run by hand is
    // skipped rather than failed.
    GTEST_SKIP() << "not started by CTest";
  }
  const char* source = std::getenv("QUORVANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUORVANE_SOURCE_DIR did not arrive beside QUORVANE_BUILD_DIR";
  EXPECT_TRUE(fs::exists(fs::path(source) / "test" / "testing.h")) << source;
  // CMake writes CMakeCache.txt at the top of a build tree, so this shows the variable names that
  // folder and not one below it.
  EXPECT_TRUE(fs::exists(fs::path(build) / "CMakeCache.txt")) << build;
}

TEST(FreePortTest, GivesABindableLoopbackPort) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Binding the port again proves that FreePort closed its own socket.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(FreePortTest, AClosedPortRefusesConnectionsAndCannotBeTaken) {
  const int port = ClosedPort();
  ASSERT_GT(port, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // The port is bound but has no listener, so the kernel refuses the connection at once. errno is
  // checked straight after, before another call can change it.
  EXPECT_NE(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  // SO_REUSEADDR makes the check stricter: on Linux it lets two sockets share a port only if both
  // set it, and ClosedPort's socket does not.
  const int yes = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  EXPECT_NE(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(server);
}

TEST(FreePortTest, AStartIsTriedAgainOnlyWhileItLostItsPort) {
  EXPECT_TRUE(SaysAddressInUse("bind() to 127.0.0.1:4431 failed (98: Address already in use)"));
  EXPECT_TRUE(SaysAddressInUse("listen tcp 127.0.0.1:8080: bind: address already in use"));
  EXPECT_FALSE(SaysAddressInUse("bind: permission denied"));

  // With `lost` 2, tries 1 and 2 lose their port and try 3 is returned. With 8, every try loses
  // and the fifth is returned all the same, because it is the last.
  const struct {
    int lost;  // tries that lose their port before one does not
    int want_tries;
  } cases[] = {{0, 1}, {2, 3}, {kPortAttempts + 3, kPortAttempts}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost);
    int tries = 0;
    bool last_seen = false;
    const int got = StartOnFreePorts(
        [&](bool last) {
          last_seen = last;
          return ++tries;
        },
        [&](int tried) { return tried <= c.lost; });
    EXPECT_EQ(got, c.want_tries);
    // `last` must have been true on the final call only when the attempts ran out, so it is false
    // for the first two cases.
    EXPECT_EQ(last_seen, c.want_tries == kPortAttempts);
  }
}

// OpenLoopback makes a socket on a port of 127.0.0.1 the kernel picks, listening when asked; gives its port.
int OpenLoopback(int type, bool listening, int& fd) {
  // The socket is handed over through `fd` even when a later step fails and 0 is returned; closing
  // it is the caller's part.
  fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd, 4) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// A server is ready when it holds its port itself: another process answering there does not count.
TEST(HoldsPortTest, OnlyTheProcessWithTheSocketHoldsThePort) {
  int tcp = -1, bound = -1, udp = -1;
  const int listening_port = OpenLoopback(SOCK_STREAM, true, tcp);
  const int bound_port = OpenLoopback(SOCK_STREAM, false, bound);
  const int udp_port = OpenLoopback(SOCK_DGRAM, false, udp);
  ASSERT_TRUE(listening_port > 0 && bound_port > 0 && udp_port > 0);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    for (int inherited : {tcp, bound, udp}) {
      ::close(inherited);  // a forked child shares the sockets it inherits
    }
    int fd = -1;
    // The child opens its listener after the fork, so this socket exists in the child alone.
    const int port = OpenLoopback(SOCK_STREAM, true, fd);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  int other_port = 0;
  // The read blocks until the child has sent its port, which it does after listen, so the checks
  // below need no sleep.
  ASSERT_EQ(::read(ready[0], &other_port, sizeof other_port), static_cast<ssize_t>(sizeof other_port));
  ASSERT_GT(other_port, 0);

  const pid_t self = ::getpid();
  // A TCP port counts as held only when it listens, while for UDP being bound is enough. The
  // protocol must match too: the listening TCP port is not held when asked for as UDP, nor the UDP
  // port as TCP.
  const struct {
    pid_t pid;
    int port;
    bool udp;
    bool holds;
  } cases[] = {
      {self, listening_port, false, true}, {other, listening_port, false, false},
      {other, other_port, false, true},    {self, other_port, false, false},
      {self, bound_port, false, false},    {self, udp_port, true, true},
      {self, udp_port, false, false},      {self, listening_port, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.pid == self ? "this process" : "the other") << " port " << c.port
                                    << (c.udp ? " udp" : " tcp"));
    EXPECT_EQ(HoldsPort(c.pid, c.port, c.udp), c.holds);
  }
  // AcceptsTCP looks at whether a port answers, whoever owns it, so the child must still be alive
  // here. A port that is bound without listening does not answer.
  EXPECT_TRUE(AcceptsTCP(other_port));
  EXPECT_FALSE(AcceptsTCP(bound_port));

  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  for (int fd : {tcp, bound, udp, ready[0], ready[1]}) {
    ::close(fd);
  }
}

TEST(PatternTest, SameEveryTimeAndNotShortPeriodic) {
  EXPECT_THAT(Pattern(0), IsEmpty());
  auto a = Pattern(4096);
  EXPECT_EQ(a, Pattern(4096));
  // Each call starts from the same state, so a shorter pattern is the beginning of a longer one.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 100, Pattern(100).begin()));
  for (std::size_t shift : {1u, 2u, 256u, 1024u}) {
    SCOPED_TRACE(shift);
    // Equality would mean the bytes repeat every `shift` places. Even at 1024 there are 3072 bytes
    // left to compare.
    EXPECT_FALSE(std::equal(a.begin() + shift, a.end(), a.begin()));
  }
}

}  // namespace
}  // namespace quorvane::test
