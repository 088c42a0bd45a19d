// The member sync section in this process, from state files as the sync pass writes them.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-check/checks.h"
#include "test/temp_dir.h"

namespace quorvane::check {
namespace {

using ::testing::ElementsAreArray;

// Runs the member sync section on a config with one member identity and a temporary home, and
// checks what it reports. The table test writes a state file, or none, and compares the complete
// printed text line by line. The second test puts a folder where the state file belongs and looks
// at the recorded steps instead. Both use the identity "acme-member", whose name must match the
// folder under identities/.
config::Config MemberConfig() {
  config::Config c;
  c.identities["acme-member"] = config::Identity{
      .kind = "business",
      .role = "member",
      .org_did = "did:web:acme.example",
      .member = config::MemberConfig{.uuid = "m-1", .did = "did:web:acme.example:m:ann", .email = "ann@acme.example"}};
  return c;
}

// Splits printed text at its newlines so that a mismatch shows the line concerned. The newline
// that ends the text adds no empty last element: "a\nb\n" gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// The expected lines are complete and in order, so an extra line fails a case as much as a missing
// one. The grants case lists "sales" before "hr" in its JSON but expects "hr" first: the report
// follows the order of the names, not of the file.
TEST(CheckMemberSyncTest, WhatTheLastPassRecorded) {
  const std::string head = "  ℹ Member: did:web:acme.example:m:ann <ann@acme.example>";
  const std::string org = "  ℹ Org:    did:web:acme.example";
  const struct {
    std::string name;
    std::optional<std::string> state;  // none: no file
    std::vector<std::string> want;
  } kCases[] = {
      {"never run", std::nullopt,
       {head, org, "  ⚠ Sync agent has never run — start quorvane-service or run: quorvane-setup --sync"}},
      {"a file that does not parse reads as never run", std::string("{broken"),
       {head, org, "  ⚠ Sync agent has never run — start quorvane-service or run: quorvane-setup --sync"}},
      {"a good pass with grants",
       std::string(R"({"version":1,"lastRun":"2026-03-01T10:00:00Z","lastOk":"2026-03-01T10:00:02Z",
                      "memberStatus":"active","grants":{"sales":{"version":3,"installedAt":"2026-02-01T09:00:00Z"},
                      "hr":{"version":1,"installedAt":"2026-01-05T08:00:00Z"}}})"),
       {head, org, "  ✓ Last sync OK at 2026-03-01T10:00:02Z", "  ✓ Business reports this member as active",
        "  ✓ Shared profile 'hr' installed (v1, 2026-01-05T08:00:00Z)",
        "  ✓ Shared profile 'sales' installed (v3, 2026-02-01T09:00:00Z)"}},
      {"a failed pass of a suspended member",
       std::string(R"({"lastRun":"2026-03-01T10:00:00Z","lastError":"API error 403 GET: member_suspended",
                      "memberStatus":"suspended"})"),
       {head, org, "  ✗ Last sync failed (2026-03-01T10:00:00Z): API error 403 GET: member_suspended",
        "  ✗ Business has suspended this member — signing is refused until reactivated"}},
      {"pending, with grants waiting",
       std::string(R"x({"lastRun":"x","lastOk":"y","memberStatus":"pending",
                      "pendingGrants":["sales@2 (failed: no key)","hr@1 (remove failed)"]})x"),
       {head, org, "  ✓ Last sync OK at y", "  ⚠ Member status: pending",
        "  ⚠ Grants waiting to be installed: [sales@2 (failed: no key) hr@1 (remove failed)]"}},
      {"status not yet known", std::string(R"({"lastRun":"x","lastOk":"y"})"),
       {head, org, "  ✓ Last sync OK at y", "  ⚠ Member status not yet known"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps one case's state file from being read by the next.
    test::TempDir home;
    if (c.state) {
      home.Write("identities/acme-member/sync-state.json", *c.state);
    }
    std::ostringstream out;
    Report report(out, false);
    CheckMemberSync(MemberConfig(), "acme-member", home.Path(), report);
    EXPECT_THAT(Lines(out.str()), ElementsAreArray(c.want));
  }
}

TEST(CheckMemberSyncTest, AStateThatCannotBeReadIsAWarning) {
  test::TempDir home;
  // A folder under the file's name exists but cannot be read as a file. That sets it apart from a
  // missing file, which the table test expects to read as never run.
  std::filesystem::create_directories(home.Path() / "identities" / "acme-member" / "sync-state.json");
  std::ostringstream out;
  Report report(out, false);
  CheckMemberSync(MemberConfig(), "acme-member", home.Path(), report);
  // Asserted rather than expected, because the next checks index the first step. One step also
  // shows that the Member and Org lines are not recorded as steps.
  ASSERT_EQ(report.Result().steps.size(), 1u);
  // Only the beginning is compared; the text that follows it is left open.
  EXPECT_THAT(report.Result().steps[0].message,
              ::testing::StartsWith("Cannot read " +
                                    (home.Path() / "identities" / "acme-member" / "sync-state.json").native() +
                                    ": failed to read sync state"));
  EXPECT_EQ(report.Result().steps[0].status, "warn");
}

}  // namespace
}  // namespace quorvane::check
