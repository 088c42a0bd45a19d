/*
 * Table tests of the choices made before a decryption: which encrypted file a name leads to, and
 * which form of the program runs. The second table passes the computed answer of UseTUI on to
 * UseRaw, in the order the two decisions depend on each other.
 */
#include "cmd/quorvane-decrypt/decide.h"

#include <gtest/gtest.h>

namespace quorvane::decrypt {
namespace {

TEST(EncryptedFileForTest, ADescriptionLeadsToItsEncryptedFile) {
  struct Case {
    std::string file;
    // Empty when the name is not a description.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"doc.pdf.meta", "doc.pdf.enc"},
      {"doc.enc.meta", "doc.enc"},
      {"REPORT.PDF.META", "REPORT.PDF.enc"},
      {"dir/x.ENC.Meta", "dir/x.ENC"},
      {"a.meta.d/doc", std::nullopt},  // the dot of a folder is no extension
      {"c:\\files\\doc.meta", "c:\\files\\doc.enc"},
      {"doc.pdf.enc", std::nullopt},
      {"doc.metadata", std::nullopt},
      {"meta", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncryptedFileFor(c.file), c.want) << c.file;
  }
  // The last dot is at 3 and the last element starts at 6, so the dot does not count.
  EXPECT_EQ(Extension("a/b.c/d"), "");
  EXPECT_EQ(Extension("a/b.c/d.e"), ".e");
}

TEST(UseTUITest, FlagsAndTheTerminalDecide) {
  struct Case {
    std::string name;
    Request request;
    bool terminal;
    bool tui;
    bool raw;
    bool input_terminal = true;  // standard input; a list piped into a loop of runs is none
    bool described = false;      // a description is named or lies beside the file
  };
  // Rows that leave out the last two fields have a terminal on standard input and no description,
  // so `terminal` then speaks for standard output alone.
  const std::vector<Case> cases = {
      {"a terminal and no flags", {}, true, true, false},
      {"no terminal", {}, false, false, false},
      {"--tui without a terminal", {.tui = true}, false, true, false},
      {"--no-tui wins", {.tui = true, .no_tui = true}, true, false, false},
      {"--verbose", {.verbose = true}, true, false, false},
      {"--key alone is the raw form, also on a terminal", {.key = "k.pem"}, true, false, true},
      {"--key with --profile is the standard form", {.profile = "acme", .key = "k.pem"}, true, false, false},
      {"--key with --tui is the interface", {.key = "k.pem", .tui = true}, true, true, false},
      {"--key with --no-tui is raw", {.key = "k.pem", .no_tui = true}, false, false, true},
      {"a terminal, input piped in", {}, true, false, false, false},
      {"--tui, input piped in", {.tui = true}, true, true, false, false},
      {"--key on a file with its description is the standard form", {.key = "k.pem"}, false, false, false, false,
       true},
  };
  for (const Case& c : cases) {
    // The computed answer goes into UseRaw, not the wanted one, so a wrong interface decision can
    // fail both checks.
    const bool tui = UseTUI(c.request, c.terminal, c.input_terminal);
    EXPECT_EQ(tui, c.tui) << c.name;
    EXPECT_EQ(UseRaw(c.request, tui, c.described), c.raw) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::decrypt
