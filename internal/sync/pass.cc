// One member sync pass per member identity: the poll, the member's DID, the grants, the managed trust
// registries, the state file.
#include <sstream>

#include "build_settings.h"
#include "internal/config/config.h"
#include "internal/config/environment.h"
#include "internal/setup/answer_checks.h"
#include "internal/setup/rotation_recovery.h"
#include "internal/setup/trust_registries.h"
#include "internal/sync/grants.h"
#include "internal/sync/state.h"
#include "internal/sync/sync.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::sync {
namespace {

namespace fs = std::filesystem;

// Describe is what lastError records for a failed poll: the service's reason in words where it gives one.
std::string Describe(const errors::Error& err) {
  const std::string reason = setup::APIErrorReason(err);
  if (reason == "token_expired") {
    return "member token expired; rotate it or re-enrol with a new invite";
  }
  if (reason == "member_suspended") {
    return "member suspended";
  }
  if (reason == "member_scope") {
    return "this installation's token is not a member token";
  }
  return err.Text();
}

errors::Result<setup::APIClient> ClientFor(const SyncOptions& options, const config::Identity& identity) {
  setup::APIClient client;
  if (!options.api_url.empty()) {
    client.base_url = std::string(text::TrimTrailingSlashes(options.api_url));
    client.token = identity.api_token;
  } else {
    auto env = config::ResolveEnvironment();
    if (!env) {
      return std::unexpected(std::move(env.error()));
    }
    const std::string_view host = env->environment.String() == "dev" ? build::kDevAPIHost : build::kProdAPIHost;
    client = setup::NewAPIClient(host, identity.api_token);
  }
  if (!options.agent.empty()) {
    client.user_agent = options.agent;
  }
  return client;
}

// CheckAnswer refuses an answer whose member DID, status, token expiry or managed registries break the rules
// of what the command line accepts, before anything of it is written.
errors::Status CheckAnswer(const config::Identity& identity, const setup::SyncResponse& answer) {
  if (!answer.member.did.empty()) {
    if (auto checked = setup::CheckMemberDID("member DID", answer.member.did, identity.org_did); !checked) {
      return checked;
    }
  }
  for (auto [field, value] : {std::pair{"member status", &answer.member.status},
                              std::pair{"token expiry", &answer.token.expires_at}}) {
    if (auto checked = setup::CheckServiceText(field, *value); !checked) {
      return checked;
    }
  }
  return setup::CheckTrustRegistries(answer.trust_registries);
}

// RecordDIDChange writes a new member DID into the identity, its member block and the member's own profile;
// under the lock, with config.json loaded again.
errors::Status RecordDIDChange(const SyncOptions& options, const fs::path& home, std::string_view id,
                               const setup::SyncResponse& answer, Result& result) {
  return config::UpdateIfChanged(home / config::kConfigFileName, [&](config::Config& cfg) -> errors::Result<bool> {
    config::Identity* identity = cfg.Identity(id);
    if (identity == nullptr || !identity->IsMember()) {
      return errors::Failf("identity %q disappeared from config.json during the pass", id);
    }
    const std::string& fresh = answer.member.did;
    if (fresh.empty() || fresh == identity->member->did) {
      return false;
    }
    Logf(options, "identity changed: %s -> %s", identity->member->did, fresh);
    identity->member->did = fresh;
    identity->did = fresh;
    // Only the member's own profile follows; a profile of another kind or identity under that name keeps its
    // DID.
    if (auto own = cfg.profiles.find(identity->member->slug);
        own != cfg.profiles.end() && own->second.key_type == "member" &&
        (own->second.identity.empty() || own->second.identity == id)) {
      own->second.did = fresh;
    }
    result.did_changed = true;
    return true;
  });
}

// ReplaceRegistries brings the registries this identity manages in step with the answer's list.
errors::Status ReplaceRegistries(const SyncOptions& options, const fs::path& home, std::string_view id,
                                 const setup::SyncResponse& answer, Result& result) {
  return config::UpdateIfChanged(home / config::kConfigFileName, [&](config::Config& cfg) -> errors::Result<bool> {
    const config::RegistryMergeCounts counts =
        cfg.SetManagedTrustRegistries(id, setup::TrustRegistryRefs(answer.trust_registries));
    if (counts.added == 0 && counts.updated == 0 && counts.removed == 0) {
      return false;
    }
    result.registries_changed = counts.added + counts.updated + counts.removed;
    Logf(options, "trusted registries from %s: %d added, %d updated, %d removed", id, counts.added, counts.updated,
         counts.removed);
    return true;
  });
}

// Run is the pass for one named identity; `result` carries its identity already.
errors::Status Run(const SyncOptions& options, std::string_view id, Result& result) {
  const fs::path home = HomeOf(options);
  auto cfg = config::Load(home / config::kConfigFileName);
  if (!cfg) {
    result.skipped = true;
    result.reason = std::string(kReasonNoConfig);
    return {};
  }
  const config::Identity* found = cfg->Identity(id);
  if (found == nullptr || !found->IsMember()) {
    return errors::Failf("identity %q is not a business membership", id);
  }
  const config::Identity identity = *found;
  auto client = ClientFor(options, identity);
  if (!client) {
    return std::unexpected(std::move(client.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  client->deadline = deadline;
  auto loaded = LoadState(home, id);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  State state = std::move(*loaded);
  state.last_run = Now();

  // Only a valid entity tag is sent back (one stored before that rule may not be). A service that refuses a
  // conditional poll with a 4xx is asked once more without it, so that no tag can keep every pass failing.
  std::string etag = options.force || !setup::IsEntityTag(state.etag) ? "" : state.etag;
  auto polled = client->MemberSync(identity.customer_id, etag);
  if (!polled && !etag.empty()) {
    if (const setup::APIError* api = errors::Find<setup::APIError>(polled.error());
        api != nullptr && api->status_code >= 400 && api->status_code <= 499) {
      etag.clear();
      polled = client->MemberSync(identity.customer_id, etag);
    }
  }
  if (!polled) {
    state.last_error = Describe(polled.error());
    (void)SaveState(home, id, state);
    return errors::FailWrap(std::move(polled.error()), "sync poll failed");
  }
  if (polled->not_modified && etag.empty()) {
    // Nothing was named to compare with, so "unchanged" says nothing: the pass learnt nothing.
    state.last_error = "the service answered 304 (not modified) to a poll that named no earlier answer";
    (void)SaveState(home, id, state);
    return errors::FailWrap(errors::New(state.last_error), "sync poll failed");
  }
  if (polled->not_modified) {
    state.last_ok = state.last_run;
    state.last_error.clear();
    if (auto saved = SaveState(home, id, state); !saved) {
      return saved;
    }
    Logf(options, "%s: no change (ETag %s)", id, polled->etag);
    result.not_modified = true;
    result.member_status = state.member_status;
    result.reason = std::string(kReasonNoChange);
    return {};
  }
  const setup::SyncResponse answer = polled->response.value_or(setup::SyncResponse{});
  if (auto checked = CheckAnswer(identity, answer); !checked) {
    state.last_error = checked.error().Text();
    (void)SaveState(home, id, state);
    return checked;
  }
  result.member_status = answer.member.status;
  Logf(options, "member %s is %s", answer.member.did, answer.member.status);

  if (auto recorded = RecordDIDChange(options, home, id, answer, result); !recorded) {
    state.last_error = recorded.error().Text();
    (void)SaveState(home, id, state);
    return recorded;
  }

  GrantContext grants{.options = options,
                      .client = *client,
                      .home = home,
                      .identity_id = std::string(id),
                      .identity = identity,
                      .deadline = deadline};
  result.pending_grants = ApplyGrants(grants, state, result, answer.grants);

  if (auto replaced = ReplaceRegistries(options, home, id, answer, result); !replaced) {
    Logf(options, "trusted registries: %v", replaced.error());
  }

  // Grants the deadline left out are asked for again in full: an unchanged answer would keep them waiting.
  state.etag = result.out_of_time || !setup::IsEntityTag(polled->etag) ? "" : polled->etag;
  state.member_status = answer.member.status;
  state.member_did = answer.member.did;
  state.token_expires = answer.token.expires_at;
  state.pending = result.pending_grants;
  state.last_ok = Now();
  state.last_error.clear();
  if (auto saved = SaveState(home, id, state); !saved) {
    return saved;
  }
  const std::string& status = answer.member.status;
  if (status == "suspended") {
    result.reason = std::string(kReasonSuspended);
  } else if (status.empty() || status == "active") {
    result.reason = std::string(kReasonUpToDate);
  } else {
    result.reason = text::Sprintf("member status is %q, not active; ask the business admin", status);
  }
  return {};
}

// NotMemberReason says why an installation without a member identity has nothing to sync: a member
// enrolment whose redemption never succeeded (an identity of a member without its member block) is named,
// with how to finish it.
std::string NotMemberReason(const config::Config& cfg) {
  for (const std::string& id : cfg.IdentityIDs()) {
    const config::Identity* identity = cfg.Identity(id);
    if (identity != nullptr && identity->kind == "business" && identity->role == "member" && !identity->member) {
      return text::Sprintf("the member enrolment of identity %s is not finished: its invite was never redeemed. "
                           "Finish it with the invite: quorvane-setup --managed INVITE_TOKEN %s",
                           id, identity->customer_id);
    }
  }
  return std::string(kReasonNotMember);
}

}  // namespace

fs::path HomeOf(const SyncOptions& options) { return options.dir.empty() ? config::QuorvaneDir() : options.dir; }

std::vector<Result> RunAll(const SyncOptions& options, std::string_view identity_id) {
  // The pass rewrites keys, documents and config.json: an interrupted rotation or addition is finished (or
  // cleared) first, or it would later be put in place over what the pass wrote, or be cleared as stale.
  std::ostringstream said;
  auto finished = setup::FinishRotations(HomeOf(options), said);
  std::istringstream lines(said.str());
  for (std::string line; std::getline(lines, line);) {
    Logf(options, "%s", text::TrimSpace(line));
  }
  if (!finished) {
    return {Result{.err = std::move(finished.error())}};
  }
  auto cfg = config::Load(HomeOf(options) / config::kConfigFileName);
  if (!cfg) {
    return {Result{.skipped = true, .reason = std::string(kReasonNoConfig)}};
  }
  std::vector<std::string> ids;
  if (!identity_id.empty()) {
    ids.emplace_back(identity_id);
  } else {
    ids = cfg->MemberIdentities();
  }
  if (ids.empty()) {
    return {Result{.skipped = true, .reason = NotMemberReason(*cfg)}};
  }
  std::vector<Result> results;
  for (const std::string& id : ids) {
    Result result{.identity = id};
    if (auto ran = Run(options, id, result); !ran) {
      result.err = std::move(ran.error());
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace quorvane::sync
