/*
 * Asks the set-up questions and gathers the answers in a setup::UserInfo. CollectUserInfo turns a
 * typed domain into a DID, looks for a document to start from, and then either asks the questions
 * of a fresh organisation or hands the half-filled UserInfo to CollectKeyPurpose.
 * CollectProfileInfo reaches the same CollectKeyPurpose with the organisation and document of a
 * home. The UserInfo is moved from step to step, and a required answer that fails ends the
 * sequence with its error, so a caller gets a finished UserInfo or none.
 */
#include "cmd/quorvane-setup/questions.h"

#include <iostream>

#include "cmd/quorvane-setup/identity.h"
#include "cmd/quorvane-setup/program.h"
#include "cmd/quorvane-setup/prompts.h"
#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/console/prompt.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/home_setups.h"
#include "internal/keygen/keygen.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {
namespace {

// AskDomain asks for the organisation's domain until its did:web DID is one that resolvers can look up,
// and fills the domain (as the DID writes it) and the DID. On a console a refused answer is asked again;
// from a pipe the refusal is the error.
errors::Status AskDomain(setup::UserInfo& info) {
  // Only a refused domain on a console goes round again. A failed read leaves at once, since input
  // that has ended would fail the same way on each turn.
  for (;;) {
    auto domain = AskRequired("  Domain name (e.g. example.com): ");
    if (!domain) {
      return std::unexpected(std::move(domain.error()));
    }
    auto self = SelfHostedDomain(*domain);
    if (self) {
      // `info` is touched only once the domain is accepted, so a refused answer leaves nothing
      // behind in it.
      info.domain = std::move(self->domain);
      info.did = std::move(self->did);
      return {};
    }
    // Asking again from a pipe would take the line meant for the next question as a domain.
    if (!console::Interactive()) {
      return std::unexpected(std::move(self.error()));
    }
    std::cout << console::Sprintf("  Invalid: %v\n", self.error());
  }
}

// Required asks a required question into `field`.
errors::Status Required(std::string& field, std::string_view prompt) {
  // `field` keeps its old value when the question fails; the caller passes the error on.
  auto answer = AskRequired(prompt);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  field = std::move(*answer);
  return {};
}

}  // namespace

errors::Result<setup::UserInfo> CollectUserInfo(setup::SelfManagedStart* seen) {
  std::cout << "Quorvane Setup — Business Identity\n" << Rule(50, kDoubleRule) << "\n";
  setup::UserInfo info;
  if (auto asked = AskDomain(info); !asked) {
    return std::unexpected(std::move(asked.error()));
  }

  // Flushed because the lookup may wait on the network, and the user should see what is being
  // waited for.
  std::cout << console::Sprintf("  Checking for existing DID at %s...\n", info.domain) << std::flush;
  auto start = setup::FindSelfManagedStart(config::QuorvaneDir(), info.did);
  if (!start) {
    return std::unexpected(std::move(start.error()));
  }
  // Copied before the document is moved out of `start` below; later, the caller would receive a
  // moved-from document.
  if (seen != nullptr) {
    *seen = *start;
  }
  if (start->document) {
    const bool active = start->has_active;
    info.existing_did_doc = std::move(start->document);
    if (start->from_home) {
      std::cout << console::Sprintf("  This home's did.json is the DID document of %s, %s an #active key.\n",
                                    info.did, active ? "with" : "without");
    }
    if (active) {
      std::cout << (start->from_home ? "  Adding a new key to it.\n"
                                     : "  Existing DID found with #active key.\n"
                                       "  Adding a new key to the existing DID document.\n");
      // With is_new_did false and existing_did_doc kept, the key joins the found document.
      // CollectKeyPurpose asks for e-mail and name itself, so the organisation questions are
      // skipped.
      info.is_new_did = false;
      return CollectKeyPurpose(std::move(info));
    }
    if (!start->from_home) {
      std::cout << "  Existing DID found but no #active key.\n";
    }
    // The prompt defaults to no, so pressing Enter keeps the existing document and adds a key to
    // it.
    if (!ConfirmAction("  Create fresh DID document?")) {
      info.is_new_did = false;
      return CollectKeyPurpose(std::move(info));
    }
    // Dropped so that is_new_did true never travels with an old document.
    info.existing_did_doc.reset();
  } else if (!start->unchecked.empty()) {
    // Silence is no answer: a fresh document is made only when the user knows nothing is published there
    // (a domain whose web server does not exist yet).
    std::cout << console::Sprintf("  %s\n", start->unchecked);
    if (!ConfirmAction("  Is nothing published there yet (a fresh DID document replaces a published one)?")) {
      return errors::Failf("%s; nothing was changed", start->unchecked);
    }
    std::cout << "  Fresh install.\n";
  } else {
    std::cout << "  No existing DID found — fresh install.\n";
  }
  // Reached when nothing was found, when the user confirmed that nothing is published, or when the
  // user chose to replace the document. In each case existing_did_doc is empty here.
  info.is_new_did = true;

  if (auto asked = Required(info.display_name, "  Full name: "); !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  if (auto asked = Required(info.email, "  Email address: "); !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  // Optional, so an empty answer is kept as it is and there is no error to pass on.
  info.org_name = Ask("  Organisation name (optional): ");
  info.key_type = "org";
  // The profile id is the key's fragment without the "#", so this first key is the #active one
  // that a later run looks for.
  info.profile_id = "active";
  info.has_dnssec = ConfirmAction("  Does " + info.domain + " have DNSSEC?");
  // Both registry fields stay empty unless the answer is yes.
  if (ConfirmAction("  Publish a TrustRegistry service in your DID document (a registry " + info.domain +
                    " is a member of)?")) {
    info.trust_registry_did = Ask("    Trust Registry DID: ");
    info.trust_registry_api = Ask("    Trust Registry API URL (optional): ");
  }
  return info;
}

// Fills key_type, profile_id, email and display_name, and leaves is_new_did and existing_did_doc
// as the caller set them. E-mail is asked before the name, the reverse of the fresh organisation's
// order, which matters to scripted input.
errors::Result<setup::UserInfo> CollectKeyPurpose(setup::UserInfo info) {
  const std::string rule = Rule(50, kSingleRule);
  std::cout << rule << "\n  New Key Setup\n" << rule << "\n"
            << "  Key purpose:\n"
               "    [1] Department key  (e.g. finance, hr, sales, legal)\n"
               "    [2] Personal key    (nickname or auto-generated ID)\n";
  auto answered = AskAnswer("  Select (1/2): ");
  if (!answered) {
    return std::unexpected(std::move(answered.error()));
  }
  const std::string& selection = *answered;
  if (selection == "1") {
    info.key_type = "department";
    // Unlike the domain, a refused name is asked again from a pipe too: "hr-team" and "2hr" are
    // refused and "hr2" is taken. The end of input leaves the loop through AskRequired's error.
    for (;;) {
      auto name = AskRequired("  Department name (one word, lowercase letters/digits): ");
      if (!name) {
        return std::unexpected(std::move(name.error()));
      }
      if (ValidateLabel(*name)) {
        info.profile_id = std::move(*name);
        break;
      }
      std::cout << "  Invalid: must start with letter, contain only lowercase letters/digits.\n";
    }
  } else if (selection == "2") {
    info.key_type = "personal";
    const std::string nickname = Ask("  Nickname (or press Enter for auto-generated ID): ");
    // A nickname that ValidateLabel refuses is not asked again: "Bob" gets a generated ID just as
    // an empty answer does, and the ID is printed so the user sees it.
    if (!nickname.empty() && ValidateLabel(nickname)) {
      info.profile_id = nickname;
    } else {
      info.profile_id = keygen::GenerateShortID();
      std::cout << console::Sprintf("  Auto-generated ID: %s\n", info.profile_id);
    }
  } else {
    return errors::Failf("invalid selection: %s", selection);
  }
  std::cout << console::Sprintf("  Key ID: #%s\n", info.profile_id);
  if (auto asked = Required(info.email, "  Email address: "); !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  if (auto asked = Required(info.display_name, "  Full name: "); !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  // Matters to a caller that passes a document but no domain: the id did:web:acme.example:public:x
  // gives acme.example. A domain already set is kept.
  if (info.domain.empty() && info.existing_did_doc) {
    info.domain = WebHost(info.existing_did_doc->id);
  }
  return info;
}

// Everything that can fail without the user, from config to organisation to document, is read
// before the first question, so no answers are lost to a broken home.
errors::Result<setup::UserInfo> CollectProfileInfo(const std::filesystem::path& home) {
  std::cout << "  Quorvane — Add Staff / Department Profile\n" << Rule(50, kDoubleRule) << "\n";
  auto loaded = config::Load(home / config::kConfigFileName);
  if (!loaded) {
    return errors::Fail("no config.json found — run 'quorvane-setup business --self-managed' first");
  }
  // The organisation and the document are the home's, as the addition reads them again under the lock.
  setup::UserInfo info;
  // Fills `info` in place, including the domain printed next; a config without an organisation DID
  // stops here.
  if (auto found = setup::HomeOrganisation(*loaded, info); !found) {
    return std::unexpected(std::move(found.error()));
  }
  std::cout << console::Sprintf("  Organisation domain: %s\n", info.domain) << std::flush;
  info.is_new_did = false;
  // A document that cannot be read (missing, a folder, a pipe) or parsed is named with why, before any
  // question.
  auto local = setup::HomeDocument(home);
  if (!local) {
    return std::unexpected(std::move(local.error()));
  }
  info.existing_did_doc = std::move(*local);
  return CollectKeyPurpose(std::move(info));
}

}  // namespace quorvane::setupcli
