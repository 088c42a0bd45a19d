// The trusted-registry commands as a user runs them: addition and replacement with the live check,
// listing, removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/program_run_fixture.h"
#include "internal/config/lock.h"
#include "test/trust_registry_double.h"

namespace quorvane::setupcli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected word for word at the start of an addition. It is a std::string rather than a
// string_view so that the tests can join it to other text with +.
const std::string kBanner =
    "──────────────────────────────────────────────────\n"
    "  Add a trusted trust registry\n"
    "──────────────────────────────────────────────────\n"
    "  Registries listed here are consulted when verifying\n"
    "  signatures, in addition to any a signer advertises.\n\n";

// Starts each test with two configured registries: one the user added, with a token, and one
// managed through the identity acme.example. Entry counts in the tests build on these two, and
// registry_ is a live local registry whose DID is not yet among them.
class RegistryProgramTest : public testing::SetupProgramTest {
 protected:
  void SetUp() override {
    auto started = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    registry_ = std::move(*started);
    // The double answers over TLS with its own authority, so the program must be told to trust it
    // before a run probes the registry.
    Trust(registry_->CaFile());
    config::Config c;
    // Older than what the program writes, so a test can see the version rise to 3.5 when an
    // addition saves the file.
    c.version = "3.1";
    c.profiles["active"] = {.did = "did:web:acme.example", .key_type = "org"};
    c.identities["acme.example"] = config::Identity{.kind = "business", .role = "org", .customer_id = "cust-1"};
    // The identity field is what sets a managed entry apart: the second one has it and is refused
    // for changes, the first does not and may be replaced or removed.
    c.trust_registries = {
        {.did = "did:web:user.example", .name = "Users' own", .query_token = "trq_0123456789abcdefghijklmnop"},
        {.did = "did:web:managed.example", .name = "From the business", .identity = "acme.example"},
    };
    SaveConfig(c);
  }
  // Add runs the interactive addition with these answers, after the banner.
  test::RunResult Add(std::string_view answers) const { return Setup({"--add-trusted-registry"}, answers); }

  std::unique_ptr<test::TrustRegistryDouble> registry_;
};

TEST_F(RegistryProgramTest, RefusedBeforeAnythingIsAsked) {
  const std::string before = ConfigText();
  // The last case sends one blank line: the DID is required, so the blank is not accepted and the
  // input then ends. In the managed case a name is waiting in the input, yet the refusal must come
  // before it is asked for.
  const struct {
    std::string answers;
    std::string err;
  } kCases[] = {
      {"example.com\n", "Error: 'example.com' is not a DID\n"},
      {"did:web:managed.example\nName\n",
       "Error: did:web:managed.example is managed by your business (identity acme.example): change it on that "
       "business's dashboard, Trusted registries\n"},
      {"\n", "Error: input ended before \"Trust Registry DID\" was answered\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answers);
    auto run = Add(c.answers);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.stderr_text, c.err);
    EXPECT_THAT(run.stdout_text, StartsWith(kBanner + "  Trust Registry DID: "));
    EXPECT_THAT(run.stdout_text, ::testing::Not(HasSubstr("Display name")));
    // The text of the file is compared, so even rewriting it with equal content in another layout
    // would fail.
    EXPECT_EQ(ConfigText(), before);
  }
}

TEST_F(RegistryProgramTest, AddsAPublicRegistryWithBlankAnswers) {
  const std::string did = registry_->Did();
  auto run = Add(did + "\n\n\n\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  // Answers from a pipe are not echoed, so each prompt is followed directly by the next text
  // without a line break of its own.
  EXPECT_EQ(run.stdout_text,
            kBanner + "  Trust Registry DID:   Display name (optional):   Endpoint (derived): " + registry_->Url() +
                "\n  Override endpoint (optional, blank to keep derived): \n"
                "  A private registry requires a query token (trq_…) from the\n"
                "  registry owner's dashboard. Leave blank for a public registry.\n"
                "  Query token (optional): \n  ✓ Added " + did + "\n    endpoint: " + registry_->Url() +
                "\n    token:    (none — public registry)\n    config:   " + ConfigFile().native() +
                "\n\n  Checking the registry responds... ok — public ✓\n"
                "\n  Run 'quorvane-check' to re-validate all configured registries.\n");
  const config::Config after = LoadConfig();
  EXPECT_EQ(after.version, "3.5");
  ASSERT_EQ(after.trust_registries.size(), 3u);
  // The whole entry is compared: the endpoint that was derived and shown is not saved, which
  // leaves it to be derived from the DID again.
  EXPECT_EQ(after.trust_registries.back(), config::TrustRegistryRef{.did = did});
  // The probe asked about the setup program's own entity with the registry as the authority.
  auto requests = registry_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.front().body, HasSubstr("did:web:quorvane-setup.invalid"));
}

TEST_F(RegistryProgramTest, ReplacesAnEntryWhole) {
  auto run = Add("did:web:user.example\nn\n");
  EXPECT_EQ(run.exit_status, 0);
  // The token is shown only by its first eight and last four characters:
  // trq_0123456789abcdefghijklmnop becomes trq_0123…mnop.
  EXPECT_THAT(run.stdout_text, EndsWith("  Already configured: did:web:user.example (token: trq_0123…mnop)\n"
                                        "  Replace it? [y/N]   Cancelled.\n"));

  run = Add("did:web:user.example\ny\nRenamed\n" + registry_->Url() + "/\n\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  ✓ Updated did:web:user.example\n    endpoint: " + registry_->Url() + "\n"));
  const config::Config after = LoadConfig();
  ASSERT_EQ(after.trust_registries.size(), 2u);
  // Replacing does not merge. The blank token answer drops the old token instead of keeping it,
  // and the entry stays in first place. The endpoint is stored with the slash as typed, though it
  // was printed without it.
  EXPECT_EQ(after.trust_registries.front(),
            (config::TrustRegistryRef{.did = "did:web:user.example", .name = "Renamed",
                                      .endpoint = registry_->Url() + "/"}));
}

TEST_F(RegistryProgramTest, AnotherMethodNeedsAnEndpoint) {
  // After the DID and a blank name come two blank endpoint answers, each turned down, then the URL
  // and a blank token. That makes three endpoint prompts and two complaints.
  auto run = Add("did:example:registry\n\n\n\n" + registry_->Url() + "\n\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text,
              HasSubstr("  This DID method does not imply a host, so an endpoint is required.\n"
                        "  Endpoint URL:   This field is required.\n  Endpoint URL:   This field is required.\n"
                        "  Endpoint URL: \n"));
  EXPECT_EQ(LoadConfig().trust_registries.back().endpoint, registry_->Url());
}

// What the live check says for each kind of answer; the entry stays saved whatever it found.
TEST_F(RegistryProgramTest, ProbeTable) {
  // A port with no listener, so the connection fails at once and does not depend on an outside
  // host.
  const std::string dead = "https://127.0.0.1:" + std::to_string(test::ClosedPort());
  const struct {
    std::string name;
    std::function<void(test::TrustRegistryDouble&)> arrange;
    std::string endpoint;  // empty: derived from the DID
    std::string token;
    std::string did;  // empty: the double's
    std::string want;
  } kCases[] = {
      {"public", nullptr, "", "", "", "ok — public ✓\n"},
      {"private with its token", [](auto& r) { r.RequireToken("trq_right"); }, "", "trq_right", "",
       "ok — private, token accepted ✓\n"},
      {"private without a token", [](auto& r) { r.RequireToken("trq_right"); }, "", "", "",
       "private ✗\n  This registry is private — re-run and supply its query token.\n"},
      {"private, wrong token", [](auto& r) { r.RequireToken("trq_right"); }, "", "trq_wrong", "",
       "token rejected ✗\n  Re-copy the token from the dashboard; rotating tokens invalidates the old one.\n"},
      {"legacy document",
       [](auto& r) {
         // The 404 makes the current protocol fail while the old document is still served, so the
         // probe has to fall back to /registry.json to report success.
         r.SetFault({.kind = test::TrqpFault::kStatus, .status = 404});
         r.ServeDocument("/registry.json", R"({"name": "Old", "members": []})");
       },
       "", "", "", "ok (legacy protocol) ⚠\n"},
      {"closed port", nullptr, dead, "", "did:example:gone",
       "unreachable ✗\n  No trust registry answered at " + dead + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh double for each case keeps a required token or a fault from carrying over. It reuses
    // the TLS files of the first one, whose authority SetUp has already made trusted.
    auto started = test::TrustRegistryDouble::Start({.tls_files = registry_->Tls()});
    ASSERT_TRUE(started.has_value());
    auto& registry = **started;
    if (c.arrange) {
      c.arrange(registry);
    }
    const std::string did = c.did.empty() ? registry.Did() : c.did;
    // A blank answer keeps the endpoint derived from the double's DID. Only the closed-port case
    // has a DID of its own, of a method without a host, and must type one.
    const std::string endpoint_answer = c.did.empty() ? "" : c.endpoint;
    auto run = Add(did + "\nA registry\n" + endpoint_answer + "\n" + c.token + "\n");
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_THAT(run.stdout_text, HasSubstr("  Checking the registry responds... " + c.want +
                                           "\n  Run 'quorvane-check' to re-validate all configured registries.\n"));
    // The configuration is not reset between cases, so the entry just added is read from the end
    // of the list. It must be there even when the probe found nothing.
    EXPECT_EQ(LoadConfig().trust_registries.back().did, did);
    EXPECT_EQ(LoadConfig().trust_registries.back().query_token, c.token);
  }
}

TEST_F(RegistryProgramTest, NoEndpointNoProbe) {
  // No host can be derived from this DID, and the override is left blank. Unlike a method that
  // never implies a host, did:web does not make the endpoint question a required one, so the entry
  // goes through with an empty endpoint.
  auto run = Add("did:web:bad@host\n\n\n\n");
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("    endpoint: \n"));
  EXPECT_THAT(run.stdout_text,
              HasSubstr("\n  ⚠ No endpoint could be determined — this entry will be skipped.\n\n"
                        "  Run 'quorvane-check'"));
  // Without an address there is nothing to probe, so the warning takes the place of the check.
  EXPECT_THAT(run.stdout_text, ::testing::Not(HasSubstr("Checking the registry")));
}

TEST_F(RegistryProgramTest, ListingGolden) {
  config::Config c = LoadConfig();
  // Covers what the first two entries do not: no name, disabled, and a DID that yields no
  // endpoint. It is listed all the same, with both marks and an empty endpoint.
  c.trust_registries.push_back({.did = "did:example:off", .disabled = true, .identity = "acme.example"});
  SaveConfig(c);
  auto run = Setup({"--list-trusted-registries"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "  Trusted trust registries (" + ConfigFile().native() +
                                 ")\n\n"
                                 "  Users' own\n"
                                 "    did:      did:web:user.example\n"
                                 "    endpoint: https://user.example\n"
                                 "    token:    trq_0123…mnop\n\n"
                                 "  From the business  [managed by acme.example]\n"
                                 "    did:      did:web:managed.example\n"
                                 "    endpoint: https://managed.example\n"
                                 "    token:    (none — public registry)\n\n"
                                 "  (unnamed)  [disabled]  [managed by acme.example]\n"
                                 "    did:      did:example:off\n"
                                 "    endpoint: \n"
                                 "    token:    (none — public registry)\n\n");
  EXPECT_TRUE(registry_->Requests().empty());

  // The empty list has its own text, which names the command for adding an entry.
  c.trust_registries.clear();
  SaveConfig(c);
  run = Setup({"--list-trusted-registries"});
  EXPECT_EQ(run.stdout_text,
            "  No trusted trust registries configured.\n  Add one with: quorvane-setup --add-trusted-registry\n");
}

TEST_F(RegistryProgramTest, Removal) {
  config::Config c = LoadConfig();
  // A second entry with the same DID: one removal must take both, which brings three entries down
  // to the managed one.
  c.trust_registries.push_back({.did = "did:web:user.example", .name = "again"});
  SaveConfig(c);
  auto run = Setup({"--remove-trusted-registry", "did:web:user.example"});
  EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "  ✓ Removed did:web:user.example\n");
  ASSERT_EQ(LoadConfig().trust_registries.size(), 1u);
  EXPECT_EQ(LoadConfig().trust_registries.front().did, "did:web:managed.example");

  // Taken after the successful removal, so the two refusals that follow are held to leaving the
  // file exactly as it was.
  const std::string before = ConfigText();
  run = Setup({"--remove-trusted-registry", "did:web:user.example"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text, "Error: did:web:user.example is not configured\n");
  run = Setup({"--remove-trusted-registry", "did:web:managed.example"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_text,
            "Error: did:web:managed.example is managed by your business (identity acme.example): remove or disable "
            "it on that business's dashboard, Trusted registries.\n");
  EXPECT_EQ(ConfigText(), before);
}

// The questions are answered without the lock; the one change then lands on the file as another process
// left it.
TEST_F(RegistryProgramTest, ChangeMadeDuringAQuestionIsKept) {
  // Run on a terminal so that the test can act while the program waits at a question; with all
  // answers piped in at once there would be no such moment.
  auto program = OnTerminal({"--add-trusted-registry"});
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->WaitForOutput("Trust Registry DID: ")) << program->Output();
  program->Type(registry_->Did() + "\n");
  ASSERT_TRUE(program->WaitForOutput("Display name (optional): ")) << program->Output();
  // A wait of zero takes the lock only if it is free right now, so success proves that the program
  // does not hold it while it waits for an answer.
  auto synced = config::WithLock(home_.Path(), std::chrono::milliseconds(0), [&]() -> errors::Status {
    config::Config c = LoadConfig();
    c.trust_registries.push_back({.did = "did:web:synced.example", .identity = "acme.example"});
    return config::Save(c, ConfigFile());
  });
  ASSERT_TRUE(synced.has_value()) << synced.error().Text();
  // Name, then blanks for the endpoint and the token, which lets the program finish and save.
  program->Type("Mine\n\n\n");
  EXPECT_EQ(program->Wait(), 0) << program->Output();
  const config::Config after = LoadConfig();
  // Two entries from SetUp, one synced in between and one just added. Had the program saved the
  // list it knew before the question, the synced entry would be gone. Its place ahead of the new
  // one shows that the addition was appended to the file as it stood at the end.
  ASSERT_EQ(after.trust_registries.size(), 4u);
  EXPECT_EQ(after.trust_registries[2].did, "did:web:synced.example");
  EXPECT_EQ(after.trust_registries[3].did, registry_->Did());
  EXPECT_EQ(after.trust_registries[3].name, "Mine");
}

}  // namespace
}  // namespace quorvane::setupcli
