// How the recovery of an interrupted staged change is said to the user: one sentence per outcome, worded
// for what was staged (a key rotation, a profile addition, a change of did.json, a shared profile's grant).
#include <string>

#include "internal/console/safe_text.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/text/format.h"

namespace quorvane::setup {

// Why is the error of a rotation, as one text a sentence takes in (made safe there, line breaks too).
namespace {
// Without an error this is empty, which would leave "()" or a bare colon in a sentence. The
// kUnderWay cases therefore test r.error first; the kFailed cases do not, and count on the error
// being set.
std::string Why(const Recovery& r) { return r.error ? r.error->Text() : std::string(); }
}  // namespace

// DescribeAddition is Describe for an interrupted profile addition; empty for an outcome said as a rotation's.
std::string DescribeAddition(const Recovery& r) {
  // The switch has no default, so a compiler that checks enum switches can point out an outcome
  // added later without a sentence here.
  switch (r.outcome) {
    case Recovery::Outcome::kFinished:
      return console::Sprintf("Finished an interrupted addition of profile '%s': its keys, did.json and config.json "
                           "are in place; did.json is not published yet",
                           r.profile);
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted addition of profile '%s': it had put nothing in place, did.json "
                           "and config.json are as they were; add the profile again",
                           r.profile);
    // The braces give `moved` a scope of its own; without them the later case labels would jump
    // over its initialisation, which does not compile.
    case Recovery::Outcome::kStale: {
      // The text brings its own leading space, because the sentence puts %s straight after "in
      // place". With two moves made it reads " (the 2 file(s) it had already moved stay)"; with
      // none it is empty and the sentence runs on to the semicolon.
      const std::string moved =
          r.moves_made == 0 ? std::string() : text::Sprintf(" (the %d file(s) it had already moved stay)", r.moves_made);
      return console::Sprintf("Cleared an interrupted addition of profile '%s': %s changed after the addition was "
                           "staged, so what it staged was not put in place%s; add the profile again",
                           r.profile, r.changed, console::Own{moved});
    }
    case Recovery::Outcome::kFailed:
      // Whether the staged files were cleared decides the advice. Once they are gone the user can
      // add the profile again, and the counts show how far it got: one move of three gives "1 of
      // its 3 files had been moved". Otherwise the sentence gives only the reason and suggests no
      // new attempt.
      if (r.cleared) {
        return console::Sprintf("An interrupted addition of profile '%s' could not be finished (%s), so what it staged "
                             "was cleared (%d of its %d files had been moved); check the home with quorvane-check "
                             "and add the profile again",
                             r.profile, Why(r), r.moves_made, r.moves);
      }
      return console::Sprintf("An interrupted addition of profile '%s' cannot be finished: %s", r.profile, Why(r));
    case Recovery::Outcome::kUnderWay:
      // An error here means the addition was left alone for a reason worth telling; without one,
      // it is simply still running.
      if (r.error) {
        return console::Sprintf("An addition of profile '%s' was left alone: %s", r.profile, Why(r));
      }
      return console::Sprintf("An addition of profile '%s' is under way", r.profile);
    // Describe words this outcome itself before it looks at the kind, so the empty text is not
    // reached from there.
    case Recovery::Outcome::kNotAFolder:
      return "";
  }
  return "";
}

// DocumentChange names a staged change of did.json as the user made it, with its article.
struct DocumentChange {
  std::string_view article;  // "A" or "An", to start a sentence
  std::string_view noun;     // "pull of did.json", ...
  std::string_view again;    // what to run again
};
// The `again` texts are written to follow a semicolon in the middle of a sentence, so they start
// in lower case and carry no full stop. A kind without a case of its own gets the general "update"
// wording, the only one that needs "An".
DocumentChange DocumentChangeOf(StagedRotation::Kind kind) {
  switch (kind) {
    case StagedRotation::Kind::kPull:
      return {"A", "pull of did.json", "pull again (quorvane-setup --pull)"};
    case StagedRotation::Kind::kReconciliation:
      return {"A", "reconciliation of did.json", "run quorvane-setup business --reconcile-did again"};
    default:
      break;
  }
  return {"An", "update of did.json", "run it again"};
}

// DescribeDocument is Describe for an interrupted change of did.json with its sidecar: a pull, a
// reconciliation or another update.
std::string DescribeDocument(const Recovery& r) {
  const DocumentChange c = DocumentChangeOf(r.kind);
  const std::string noun(c.noun);
  const std::string again(c.again);
  switch (r.outcome) {
    case Recovery::Outcome::kFinished:
      // A reconciliation also names config.json among the files put in place; the other changes
      // name only did.json and its sidecar. For a pull on profile p the sentence reads "Finished
      // an interrupted pull of did.json (profile 'p'): it and its sidecar are in place; did.json
      // is not published yet".
      return console::Sprintf("Finished an interrupted %s (profile '%s'): %s; did.json is not published yet",
                              console::Own{noun}, r.profile,
                              console::Own{r.kind == StagedRotation::Kind::kReconciliation
                                               ? std::string("did.json, its sidecar and config.json are in place")
                                               : std::string("it and its sidecar are in place")});
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted %s (profile '%s'): it had put nothing in place, the files are "
                              "as they were; %s",
                              console::Own{noun}, r.profile, console::Own{again});
    case Recovery::Outcome::kStale:
      return console::Sprintf("Cleared an interrupted %s (profile '%s'): %s changed after it was staged, so what it "
                              "staged was not put in place; %s",
                              console::Own{noun}, r.profile, r.changed, console::Own{again});
    case Recovery::Outcome::kFailed:
      // As with an addition, only a cleared change is followed by what to run again.
      if (r.cleared) {
        return console::Sprintf("An interrupted %s (profile '%s') could not be finished (%s), so what it staged was "
                                "cleared; %s",
                                console::Own{noun}, r.profile, Why(r), console::Own{again});
      }
      return console::Sprintf("An interrupted %s (profile '%s') cannot be finished: %s", console::Own{noun}, r.profile,
                              Why(r));
    case Recovery::Outcome::kUnderWay:
      if (r.error) {
        // The article matters only here and in the next sentence, where the noun opens the text:
        // "A pull of did.json", but "An update of did.json". The other sentences start with a word
        // of their own.
        return console::Sprintf("%s %s (profile '%s') was left alone: %s", console::Own{c.article},
                                console::Own{noun}, r.profile, Why(r));
      }
      return console::Sprintf("%s %s (profile '%s') is under way", console::Own{c.article},
                              console::Own{noun}, r.profile);
    case Recovery::Outcome::kNotAFolder:
      return "";
  }
  return "";
}

// DescribeGrant is Describe for an interrupted installation of a shared profile's grant by the member sync.
std::string DescribeGrant(const Recovery& r) {
  // These sentences point to the next sync instead of a command, since the sync installs the grant
  // again without the user. An empty result makes Describe fall back to the key rotation wording.
  switch (r.outcome) {
    case Recovery::Outcome::kFinished:
      return console::Sprintf("Finished an interrupted installation of shared profile '%s': its keys, did.json and "
                              "config.json are in place",
                              r.profile);
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted installation of shared profile '%s': it had put nothing in "
                              "place, its keys and config.json are as they were; the next sync installs it",
                              r.profile);
    case Recovery::Outcome::kStale:
      return console::Sprintf("Cleared an interrupted installation of shared profile '%s': %s changed after it was "
                              "staged, so what it staged was not put in place; the next sync installs it again",
                              r.profile, r.changed);
    case Recovery::Outcome::kFailed:
      if (r.cleared) {
        return console::Sprintf("An interrupted installation of shared profile '%s' could not be finished (%s), so "
                                "what it staged was cleared (%d of its %d files had been moved); the next sync "
                                "installs it again",
                                r.profile, Why(r), r.moves_made, r.moves);
      }
      // A failure that was not cleared has no grant sentence, so Describe words it with its
      // closing "cannot be finished" sentence, which still carries the reason.
      return "";
    case Recovery::Outcome::kUnderWay:
    case Recovery::Outcome::kNotAFolder:
      return "";
  }
  return "";
}

// Picks the sentence in three steps: first the outcome that is the same for all kinds, then the
// function for the staged kind, and last the key rotation wording, which also serves as the
// fallback when that function returns nothing.
std::string Describe(const Recovery& r) {
  // This comes before the kinds because the entry at r.path was not staged by a writer. r.changed
  // is used differently here: it says what the entry is, where the stale sentences use it for what
  // changed.
  if (r.outcome == Recovery::Outcome::kNotAFolder) {
    return console::Sprintf("%s is not a staging folder but %s: no writer made it, so it is left alone; remove it "
                            "(until then no key rotation of profile '%s' can start)",
                            r.path, r.changed, r.profile);
  }
  // The text is kept in the condition so that DescribeGrant runs once and an empty answer falls
  // through instead of being returned as a blank message.
  if (r.kind == StagedRotation::Kind::kGrant) {
    if (std::string said = DescribeGrant(r); !said.empty()) {
      return said;
    }
  }
  // The three kinds share DescribeDocument, which tells them apart again through DocumentChangeOf.
  // A new kind of document change has to be added here as well, or it would be described as a key
  // rotation.
  if (r.kind == StagedRotation::Kind::kDocument || r.kind == StagedRotation::Kind::kPull ||
      r.kind == StagedRotation::Kind::kReconciliation) {
    if (std::string said = DescribeDocument(r); !said.empty()) {
      return said;
    }
  }
  if (r.kind == StagedRotation::Kind::kAddition) {
    if (std::string said = DescribeAddition(r); !said.empty()) {
      return said;
    }
  }
  // Besides rotations, a grant gets here when it is under way or has failed without being cleared.
  switch (r.outcome) {
    case Recovery::Outcome::kFinished: {
      // The path goes through console::Sprintf here, so the finished fragment enters the outer
      // sentence as console::Own. Without an archive the sentence says nothing about old keys.
      const std::string archived = r.archive.empty() ? std::string() : console::Sprintf(" (old keys in %s)", r.archive);
      return console::Sprintf("Finished an interrupted key rotation of profile '%s': its new keys and did.json are in "
                           "place%s; did.json is not published yet",
                           r.profile, console::Own{archived});
    }
    case Recovery::Outcome::kCleared:
      return console::Sprintf("Cleared an interrupted key rotation of profile '%s': it had put nothing in place, the "
                           "keys and did.json are as they were",
                           r.profile);
    case Recovery::Outcome::kStale: {
      // Both fragments continue the words "was not put in place", so each starts with a space.
      // With no moves the user learns that the keys stay as they are; with one, that the 1 file
      // already moved stays too.
      const std::string left = r.moves_made == 0
                                   ? std::string(" and the keys and did.json are as they are now")
                                   : text::Sprintf(" (the %d file(s) it had already moved stay)", r.moves_made);
      return console::Sprintf("Cleared an interrupted key rotation of profile '%s': %s changed after the rotation was "
                           "staged, so what it staged was not put in place%s; run quorvane-keytool --rotate %s "
                           "again if the profile still needs new keys",
                           r.profile, r.changed, console::Own{left}, r.profile);
    }
    case Recovery::Outcome::kUnderWay:
      if (r.error) {
        return console::Sprintf("A key rotation of profile '%s' was left alone: %s", r.profile, Why(r));
      }
      return console::Sprintf("A key rotation of profile '%s' is under way", r.profile);
    // A failure is worded after the switch, where r.cleared chooses between two sentences.
    // kNotAFolder has already returned at the top and is listed only to keep the switch complete.
    case Recovery::Outcome::kFailed:
    case Recovery::Outcome::kNotAFolder:
      break;
  }
  if (r.cleared) {
    // This fragment starts with a colon because it follows "was cleared" directly. Two moves of
    // five give ": 2 of its 5 files had been moved"; none gives the assurance that nothing
    // changed.
    const std::string moved = r.moves_made == 0 ? std::string(": its keys and did.json are as they were")
                                                : text::Sprintf(": %d of its %d files had been moved", r.moves_made,
                                                                r.moves);
    return console::Sprintf("An interrupted key rotation of profile '%s' could not be finished (%s), so what it "
                         "staged was cleared%s; check the profile with quorvane-check and rotate it again with "
                         "quorvane-keytool --rotate %s",
                         r.profile, Why(r), console::Own{moved}, r.profile);
  }
  // What was staged has not been cleared in this case, so the sentence gives the reason and does
  // not tell the user to rotate again.
  return console::Sprintf("An interrupted key rotation of profile '%s' cannot be finished: %s", r.profile, Why(r));
}

}  // namespace quorvane::setup
