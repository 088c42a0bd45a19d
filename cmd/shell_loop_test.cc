// The programs run from a terminal in a shell loop that reads its list of files from a pipe, as in
// `ls f*.txt | while read f; do quorvane-sign "$f"; done`: standard input holds the rest of the list, not
// anyone's keys, so every file of the list is handled and the loop ends well.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tui/screen.h"
#include "test/program_fixture.h"
#include "test/pty.h"

namespace quorvane {
namespace {

class ShellLoopTest : public test::ProgramFixture {
 protected:
  // Loop runs `command "$f" <more>` for every file `ls <pattern>` lists in the documents folder, in a shell
  // on a terminal, and gives its exit status.
  int Loop(std::string_view pattern, std::string_view program, std::string_view more) {
    auto term = Start(pattern, program, more);
    EXPECT_TRUE(term.has_value()) << term.error().Text();
    if (!term) {
      return -1;
    }
    const int status = (*term)->Wait();
    EXPECT_EQ(status, 0) << (*term)->Output();
    return status;
  }
  errors::Result<std::unique_ptr<test::PtyProcess>> Start(std::string_view pattern, std::string_view program,
                                                          std::string_view more) const {
    const std::string script = "cd '" + docs_.native() + "' && ls " + std::string(pattern) +
                               " | while read f; do '" + test::ProgramPath(program).native() + "' \"$f\" " +
                               std::string(more) + " || exit 9; done";
    return test::PtyProcess::Start("/bin/sh", {"-c", script}, Env());
  }
  static constexpr const char* kNames[] = {"f1.txt", "f2.txt", "f3.txt"};
};

TEST_F(ShellLoopTest, EveryFileOfTheListIsSignedEncryptedAndDecrypted) {
  InstallOne();
  for (const char* name : kNames) {
    std::ofstream(docs_ / name) << "the text of " << name << "\n";
  }
  const std::filesystem::path out = docs_.parent_path() / "out";
  std::filesystem::create_directories(out);

  ASSERT_EQ(Loop("f*.txt", "quorvane-sign", "--no-timestamp"), 0);
  ASSERT_EQ(Loop("f*.txt", "quorvane-encrypt", nginx_->Did()), 0);
  ASSERT_EQ(Loop("f*.txt.enc", "quorvane-decrypt", "--out '" + out.native() + "'"), 0);
  std::vector<std::string> want_out;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::exists(docs_ / (std::string(name) + ".vrfy")));
    EXPECT_TRUE(std::filesystem::exists(docs_ / (std::string(name) + ".enc")));
    EXPECT_TRUE(std::filesystem::exists(docs_ / (std::string(name) + ".meta")));
    EXPECT_EQ(ReadFile(out / name), ReadFile(docs_ / name));
    want_out.push_back(name);
    want_out.push_back(std::string(name) + ".vrfy");
  }
  EXPECT_EQ(test::DirNames(out), want_out);
}

// Asked for by name, the full-screen view still takes its keys from the terminal, not from the list: each
// run waits for its own "q" and every file is signed.
TEST_F(ShellLoopTest, TheFullScreenViewInTheLoopReadsItsKeysFromTheTerminal) {
  InstallOne();
  for (const char* name : kNames) {
    std::ofstream(docs_ / name) << "the text of " << name << "\n";
  }
  auto term = Start("f*.txt", "quorvane-sign", "--tui --no-timestamp");
  ASSERT_TRUE(term.has_value()) << term.error().Text();
  std::size_t at = 0;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    at = (*term)->WaitForOutputAfter(tui::kEnterAltScreen, at);
    ASSERT_NE(at, std::string::npos) << (*term)->Output();
    at = (*term)->WaitForOutputAfter("Press q to quit", at);
    ASSERT_NE(at, std::string::npos) << (*term)->Output();
    (*term)->Type("q");
  }
  EXPECT_EQ((*term)->Wait(), 0) << (*term)->Output();
  for (const char* name : kNames) {
    EXPECT_TRUE(std::filesystem::exists(docs_ / (std::string(name) + ".vrfy"))) << name;
  }
}

}  // namespace
}  // namespace quorvane
