/*
 * Runs the manual DNS solver against a local DNS server whose records the tests change while it
 * polls, and against small doubles for answers such as silence or an error code. Where a test must
 * act during the wait, the solver runs on a second thread and the test follows its printed output
 * to know when to set a record, type a line or request a stop. One server serves the whole
 * fixture, so records are cleared after each test. Timing rests on the interval: short when DNS
 * should end the wait, 15 s when something else must.
 */
#include "internal/gaiax/dns01.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/console/prompt.h"
#include "internal/gaiax/test_support.h"
#include "platform/text/duration.h"
#include "test/dns_double.h"
#include "test/input_pipe.h"
#include "test/pebble_harness.h"

namespace quorvane::gaiax {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kName = "_acme-challenge.example.test";
constexpr std::string_view kValue = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0";

// The server's control calls take names with the final dot, while the solver is given them without
// it.
std::string Fqdn(std::string_view name) { return std::string(name) + "."; }

// The solver asks challtestsrv, whose records the test sets as a person would at their DNS provider.
class ManualDNSSolverTest : public ::testing::Test {
 protected:
  // Started once for the suite. If the start fails, server_ stays null and the ASSERT in SetUp
  // fails each test instead of letting it use a null pointer. After release() the raw pointer owns
  // the server, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto started = test::PebbleServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    solver_.out = &out_.Stream();
    solver_.resolvers = {server_->DnsAddress()};
    // Short enough that a record set during the test is noticed within about a tenth of a second.
    solver_.interval = 100ms;
    solver_.question_timeout = 2000ms;
  }
  // The server outlives the single test, so a record or CNAME left here would make a later test
  // see its value too early or at the wrong name.
  void TearDown() override {
    for (std::string_view host : {kName, std::string_view("_acme-challenge.delegated.test")}) {
      ASSERT_TRUE(server_->ClearTXT(Fqdn(host)).has_value());
    }
    ASSERT_TRUE(server_->ClearCNAME(Fqdn(kName)).has_value());
  }

  static test::PebbleServer* server_;
  testing::WatchedOutput out_;
  ManualDNSSolver solver_;
  // Bounds a solver that never finishes: the future of std::async blocks in its destructor, so a
  // failed ASSERT would otherwise hang there.
  Context ctx_ = Context::WithTimeout(std::chrono::minutes(5));
};
test::PebbleServer* ManualDNSSolverTest::server_ = nullptr;

TEST_F(ManualDNSSolverTest, PrintsTheRecordAndGoesOnOnceDNSShowsIt) {
  // Present blocks until the record shows, so it needs its own thread while this one plays the
  // person at the DNS provider.
  auto present = std::async(std::launch::async, [&] { return solver_.Present(ctx_, kName, kValue); });
  // The record line comes through the pipe before anything is in DNS: the solver flushes what it writes.
  ASSERT_TRUE(out_.WaitFor("(Enter to continue without waiting) ")) << out_.Text();
  // The record's own name holds dots: a look that found nothing shows as a dot after the prompt.
  ASSERT_TRUE(out_.WaitFor("(Enter to continue without waiting) .")) << "polled at least once";
  // Set only after one look has failed, so the output is sure to hold at least one dot before
  // "seen.".
  ASSERT_TRUE(server_->SetTXT(Fqdn(kName), kValue).has_value());
  auto done = present.get();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_TRUE(out_.WaitFor("seen.\n"));
  const std::string shown = out_.Text();
  EXPECT_THAT(shown, StartsWith("\n    Add this DNS record (TXT), then wait here:\n\n"
                                "      _acme-challenge.example.test  TXT  \"" +
                                std::string(kValue) +
                                "\"\n\n"
                                "    checking public DNS every 100ms (Enter to continue without waiting) ."));
  EXPECT_THAT(shown, EndsWith(".seen.\n"));
  EXPECT_THAT(shown, Not(HasSubstr("delegated")));
  ASSERT_TRUE(solver_.CleanUp(ctx_, kName, kValue).has_value());
  ASSERT_TRUE(out_.WaitFor("    You can now delete the TXT record for _acme-challenge.example.test.\n"));
}

TEST_F(ManualDNSSolverTest, ANameDelegatedByCNAMEIsShownAndPolledAtItsTarget) {
  ASSERT_TRUE(server_->SetCNAME(Fqdn(kName), "_acme-challenge.delegated.test.").has_value());
  ASSERT_TRUE(server_->SetTXT("_acme-challenge.delegated.test.", kValue).has_value());
  // Called directly, without a second thread: both records are in place already, so the first look
  // succeeds.
  auto done = solver_.Present(ctx_, kName, kValue);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_TRUE(out_.WaitFor("seen.\n"));
  EXPECT_THAT(out_.Text(), StartsWith("\n    Add this DNS record (TXT), then wait here:\n\n"
                                      "      _acme-challenge.delegated.test  TXT  \"" +
                                      std::string(kValue) +
                                      "\"\n\n"
                                      "    (_acme-challenge.example.test is delegated to "
                                      "_acme-challenge.delegated.test by a CNAME)\n\n"
                                      "    checking public DNS every 100ms"));
  // The bracket directly before "seen." shows that no dot was printed, so the target was polled
  // from the first look on.
  EXPECT_THAT(out_.Text(), EndsWith(") seen.\n"));
  // CleanUp names the challenge's own name, not the target.
  ASSERT_TRUE(solver_.CleanUp(ctx_, kName, kValue).has_value());
  ASSERT_TRUE(out_.WaitFor("delete the TXT record for _acme-challenge.example.test.\n"));
  EXPECT_EQ(LookupCNAME(kName, server_->DnsAddress(), 2000ms), "_acme-challenge.delegated.test");
  EXPECT_EQ(LookupCNAME("nothing.example.test", server_->DnsAddress(), 2000ms), "");
}

TEST_F(ManualDNSSolverTest, ARecordBehindAServerFailureIsNotVisible) {
  ASSERT_TRUE(server_->SetTXT("_acme-challenge.failing.test.", kValue).has_value());
  // Shows first that the record is visible, so the later false can only come from the server
  // failure.
  EXPECT_TRUE(TXTVisible("_acme-challenge.failing.test", kValue, {server_->DnsAddress()}, 2000ms));
  ASSERT_TRUE(server_->SetServfail("_acme-challenge.failing.test.").has_value());
  EXPECT_FALSE(TXTVisible("_acme-challenge.failing.test", kValue, {server_->DnsAddress()}, 2000ms));
}

TEST_F(ManualDNSSolverTest, ShortLimitEndsWithTheTimeOut) {
  // Longer than three intervals, so several looks fit in before the limit ends the wait.
  solver_.timeout = 350ms;
  auto done = solver_.Present(ctx_, "_acme-challenge.never.test", kValue);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "the TXT record for _acme-challenge.never.test did not appear within 350ms");
  ASSERT_TRUE(out_.WaitFor(".\n"));
  const std::string shown = out_.Text();
  EXPECT_THAT(shown, EndsWith(".\n"));
  // Counts from the end of the prompt, as the record name printed earlier has dots of its own.
  const auto dots = std::ranges::count(shown.substr(shown.find("waiting) ")), '.');
  EXPECT_GE(dots, 1);  // about one a tenth of a second, fewer on a slow machine
  // The default limit, as the message would name it.
  EXPECT_EQ(text::FormatDuration(30min), "30m0s");
}

TEST_F(ManualDNSSolverTest, TheEndOfInputGoesOnAfterOneLook) {
  test::InputPipe in;
  // Closed before the solver starts, so its first read returns at once. The end of input counts
  // like a line: Present succeeds and does not report an error.
  in.CloseInput();
  console::SharedLineReader reader(in.ReadEnd());
  solver_.in = &reader;
  solver_.interval = 15s;  // the default: only the end of input can end this wait in time
  auto done = solver_.Present(ctx_, "_acme-challenge.never.test", kValue);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_TRUE(out_.WaitFor("continuing.\n"));
  // No dot stands before "continuing.", because a dot is printed only after a wait that brought no
  // line.
  EXPECT_THAT(out_.Text(), EndsWith("every 15 s (Enter to continue without waiting) continuing.\n"));
}

TEST_F(ManualDNSSolverTest, AfterSeenTheNextLineTypedGoesToTheNextPrompt) {
  // The program's shared reader of standard input, as quorvane-gaiax passes it.
  test::InputPipe in;
  // Sends the program's shared reader to this pipe. The former descriptor is kept and put back at
  // the end, since the setting is global and would reach other tests.
  const int old_input = console::SetPromptInput(in.ReadEnd());
  solver_.in = &console::SharedInput();
  auto present = std::async(std::launch::async, [&] { return solver_.Present(ctx_, kName, kValue); });
  // Once a poll has failed, the solver's wait has begun a read of the input; the record then shows.
  ASSERT_TRUE(out_.WaitFor("waiting) .")) << out_.Text();
  ASSERT_TRUE(server_->SetTXT(Fqdn(kName), kValue).has_value());
  auto done = present.get();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_TRUE(out_.WaitFor("seen.\n"));
  // Typed only after Present has returned. Had the solver left a read pending, that read would
  // take the "yes" and the prompt below would wait in vain.
  in.Type("yes\n");
  EXPECT_EQ(console::ReadLine().text, "yes");
  console::SetPromptInput(old_input);
}

TEST_F(ManualDNSSolverTest, EnterGoesOnAtOnceAndTheEndOfTheContextStops) {
  test::InputPipe in;
  console::SharedLineReader reader(in.ReadEnd());
  solver_.in = &reader;
  // Far longer than the test should take, so a prompt return can only come from the typed line,
  // the stop request or the deadline.
  solver_.interval = 15s;
  auto present = std::async(std::launch::async, [&] { return solver_.Present(ctx_, "_acme-challenge.never.test", kValue); });
  ASSERT_TRUE(out_.WaitFor("waiting) ")) << out_.Text();
  // An empty line is enough. It may arrive before the solver begins to read, as the pipe holds it
  // until then.
  in.Type("\n");
  auto done = present.get();
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_TRUE(out_.WaitFor("waiting) continuing.\n"));

  // Without a line, a stop request ends the wait with the context's error.
  testing::WatchedOutput second;
  solver_.out = &second.Stream();
  std::stop_source stop;
  // Has a stop token and no deadline, so "context canceled" cannot be confused with a timeout.
  const Context stoppable{.stop = stop.get_token()};
  auto waiting =
      std::async(std::launch::async, [&] { return solver_.Present(stoppable, "_acme-challenge.never.test", kValue); });
  ASSERT_TRUE(second.WaitFor("waiting) ")) << second.Text();
  stop.request_stop();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "context canceled");
  // And a deadline that passes does the same.
  auto late = solver_.Present(Context::WithTimeout(200ms), "_acme-challenge.never.test", kValue);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");
}

TEST(TXTVisibleTest, EveryResolverMustAnswerTheValue) {
  test::DnsDouble split;
  // The value is split over two strings, with an unrelated record beside it: the strings must be
  // joined, and one matching record among several is enough.
  split.SetReply({.records = {"_acme-challenge.example.test. 60 IN TXT \"LoqXcYV8q5ONbJQx\" \"bmR7SCTNo3tiAXDfowyjxAjEuX0\"",
                              "_acme-challenge.example.test. 60 IN TXT \"other\""}});
  test::DnsDouble silent;
  silent.SetReply({.behaviour = test::DnsDouble::Behaviour::kSilent});
  test::DnsDouble servfail;
  // Response code 2 is SERVFAIL and 3 is NXDOMAIN; the first is a server that fails, the second a
  // name that does not exist.
  servfail.SetReply({.rcode = 2});
  test::DnsDouble nothing;
  nothing.SetReply({.rcode = 3});
  // Kept short because the silent double uses up the full time whenever it is asked.
  const auto question = 300ms;
  EXPECT_TRUE(TXTVisible(kName, kValue, {split.Address()}, question)) << "split strings are joined";
  // The first string alone is not the value: the comparison is with the joined text, not with its
  // parts.
  EXPECT_FALSE(TXTVisible(kName, "LoqXcYV8q5ONbJQx", {split.Address()}, question));
  EXPECT_FALSE(TXTVisible(kName, kValue, {split.Address(), silent.Address()}, question));
  EXPECT_FALSE(TXTVisible(kName, kValue, {split.Address(), servfail.Address()}, question));
  EXPECT_FALSE(TXTVisible(kName, kValue, {nothing.Address(), split.Address()}, question));
  // 16 is the TXT record type. The recursion flag matters because the solver asks recursive
  // resolvers, not the zone's own servers.
  EXPECT_EQ(split.Queries().back().type, 16);
  EXPECT_TRUE(split.Queries().back().recursion_desired);
  // The first resolver that does not see it ends the test: the second is never asked.
  EXPECT_TRUE(nothing.Queries().size() == 1 && split.Queries().size() == 4);
  EXPECT_EQ(LookupCNAME(kName, silent.Address(), question), "");
}

TEST(DefaultDNS01ResolversTest, AreTwoAddressesWithPorts) {
  const std::vector<std::string> got = DefaultDNS01Resolvers();
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& r : got) {
    // Port 53 is the standard DNS port; the addresses themselves are a build setting and are not
    // pinned here.
    EXPECT_THAT(r, EndsWith(":53"));
  }
}

}  // namespace
}  // namespace quorvane::gaiax
