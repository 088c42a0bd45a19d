/*
 * Checks the interface choice and the recipient wording from tables of plain values, without a
 * real terminal. The terminal states are passed in as booleans, so every combination can be tried
 * in any environment.
 */
#include "cmd/quorvane-encrypt/decide.h"

#include <gtest/gtest.h>

namespace quorvane::encrypt {
namespace {

TEST(UseTUITest, FlagsAndTheTerminalDecide) {
  struct Case {
    std::string name;
    Request request;
    bool terminal;
    bool want;
    // Last and defaulted, so rows that do not care about standard input can leave it out.
    bool input_terminal = true;  // standard input; a list piped into a loop of runs is none
  };
  const std::vector<Case> cases = {
      {"a terminal and no flags", {}, true, true},
      {"no terminal", {}, false, false},
      {"--tui without a terminal", {.tui = true}, false, true},
      {"--no-tui wins over --tui", {.tui = true, .no_tui = true}, true, false},
      {"--verbose", {.verbose = true}, true, false},
      {"--out asks for plain output", {.out = "x.enc"}, true, false},
      {"--out with --tui keeps the interface", {.out = "x.enc", .tui = true}, true, true},
      {"--key alone changes nothing", {.key = "active"}, true, true},
      {"a terminal, input piped in", {}, true, false, false},
      {"--tui, input piped in", {.tui = true}, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UseTUI(c.request, c.terminal, c.input_terminal), c.want) << c.name;
  }
}

TEST(ClassifyRecipientTest, Forms) {
  EXPECT_EQ(ClassifyRecipient("did:web:acme.example#k"), "DID with key fragment");
  EXPECT_EQ(ClassifyRecipient("did:web:acme.example"), "DID (key will be selected from DID document)");
  // The did:web prefix is case-sensitive; in capitals it is no known form.
  EXPECT_EQ(ClassifyRecipient("DID:WEB:acme.example"), "unknown");
  EXPECT_EQ(ClassifyRecipient("acme.example"), "unknown");
  EXPECT_EQ(ClassifyRecipient("bob@acme.example"), "email → did:web:{domain}");
  // An @ anywhere is enough here. The missing domain is refused later, by the run itself.
  EXPECT_EQ(ClassifyRecipient("bob@"), "email → did:web:{domain}");
}

}  // namespace
}  // namespace quorvane::encrypt
