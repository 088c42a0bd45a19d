// The full-screen signing, encryption, decryption, checking and set-up programs on small terminals (20x6 and 30x14, in tmux):
// each one's result and error can be read whole, scrolling where the screen is too short, with no word cut
// off at the right edge.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/x25519.h"
#include "internal/pemio/keyfile.h"
#include "platform/text/cells.h"
#include "test/program_fixture.h"
#include "test/tmux_session.h"

namespace quorvane {
namespace {

using ::testing::HasSubstr;

struct Size {
  int columns;
  int rows;
};
constexpr Size kSizes[] = {{20, 6}, {30, 14}};

// Squeezed is `s` without blanks and the box's borders, so that text wrapped anywhere compares whole.
std::string Squeezed(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    if (s.compare(at, 3, "│") == 0 || s.compare(at, 3, "╭") == 0 || s.compare(at, 3, "╮") == 0 ||
        s.compare(at, 3, "╰") == 0 || s.compare(at, 3, "╯") == 0 || s.compare(at, 3, "─") == 0) {
      at += 3;
    } else if (s[at] == ' ' || s[at] == '\n') {
      ++at;
    } else {
      out += s[at++];
    }
  }
  return out;
}

// Menu says how a menu program is driven: once it shows `ready` it is given the keys `open` that start the
// job; `leave` ends it.
struct Menu {
  std::string_view ready;
  std::vector<std::string> open;
  std::vector<std::string> leave = {"q"};
};

class NarrowScreenTest : public test::ProgramFixture {
 protected:
  // Whole starts `program` in a window of `size`, waits for `done` (squeezed) to be readable, scrolling
  // down a line at a time while the window says it can, and gives every line of the view in order.
  // `top` rows above the window (a title) stay put while it scrolls; `done` shows once the outcome does.
  // A menu program (Menu) is first given the keys that start its job.
  std::string Whole(std::string_view program, const std::vector<std::string>& args, Size size,
                    std::string_view title, std::string_view status, std::string_view done = "Press q to quit",
                    int top = 0, const Menu& menu = {}) {
    test::TmuxSession session(tmp_.Path(), "tmux-" + std::to_string(++runs_));
    auto started = session.Start(test::ProgramPath(program), args, Env(), size.columns, size.rows);
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (!menu.open.empty()) {
      EXPECT_TRUE(session.WaitFor(menu.ready)) << session.Screen();
      EXPECT_TRUE(session.Keys(menu.open));
    }
    // The window follows the end of the view, where "Press q to quit" comes once the job is over; the
    // reading starts from the top.
    EXPECT_TRUE(session.WaitFor(done)) << session.Screen();
    static const std::regex kHint("↑/↓ ([0-9]+)-([0-9]+)/([0-9]+)");
    if (session.Screen().find("↑/↓ ") != std::string::npos) {
      EXPECT_TRUE(session.Keys({"Home"}));
      EXPECT_TRUE(session.WaitFor("↑/↓ 1-")) << session.Screen();
    }
    std::vector<std::string> lines;
    for (int guard = 0; guard < 200; ++guard) {
      const std::string screen = session.Screen();
      std::vector<std::string> rows;
      std::istringstream in(screen);
      for (std::string row; std::getline(in, row);) {
        EXPECT_LE(text::CellWidth(row), size.columns) << row;
        rows.push_back(row);
      }
      std::smatch hint;
      const std::string last = rows.empty() ? "" : rows.back();
      if (!std::regex_search(last, hint, kHint)) {
        // The view fits: the screen is all of it.
        lines = rows;
        break;
      }
      const int first = std::stoi(hint[1]), end = std::stoi(hint[2]), total = std::stoi(hint[3]);
      lines.resize(std::max<std::size_t>(lines.size(), total));
      for (int i = first; i <= end && top + i - first < static_cast<int>(rows.size()) - 1; ++i) {
        lines[i - 1] = rows[top + i - first];
      }
      if (end >= total) {
        break;
      }
      EXPECT_TRUE(session.Keys({"Down"}));
      EXPECT_TRUE(session.WaitFor("↑/↓ " + std::to_string(first + 1) + "-")) << session.Screen();
    }
    // A menu program goes back to its menu first (every key of `leave` but the last), then ends.
    for (std::size_t i = 0; i + 1 < menu.leave.size(); ++i) {
      EXPECT_TRUE(session.Keys({menu.leave[i]}));
      EXPECT_TRUE(session.WaitFor(menu.ready)) << session.Screen();
    }
    EXPECT_TRUE(session.Keys({menu.leave.empty() ? std::string("q") : menu.leave.back()}));
    if (status.empty()) {
      (void)session.Ended(title);
    } else {
      EXPECT_EQ(session.Ended(title), status);
    }
    std::string out;
    for (const std::string& line : lines) {
      out += line + "\n";
    }
    return out;
  }
  void ExpectReadable(const std::string& whole, std::string_view text, Size size) {
    EXPECT_THAT(Squeezed(whole), HasSubstr(Squeezed(text))) << size.columns << "x" << size.rows << "\n" << whole;
  }
  std::filesystem::path OtherKey() const {
    auto other = crypto::X25519PrivateKey::Generate();
    EXPECT_TRUE(other.has_value());
    const std::filesystem::path key = tmp_.Path() / "other.pem";
    EXPECT_TRUE(pemio::SaveX25519PrivateKey(*other, key).has_value());
    return key;
  }

  int runs_ = 0;
};

TEST_F(NarrowScreenTest, ResultsAndErrorsCanBeReadWhole) {
  InstallOne();
  const std::string did = nginx_->Did();
  const std::string nowhere = "did:web:127.0.0.1%3A" + std::to_string(test::ClosedPort());
  const std::filesystem::path out = tmp_.Path() / "out";
  std::filesystem::create_directories(out);
  auto encrypted = RunProgram("quorvane-encrypt", {doc_.native(), did});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.stderr_text;
  const std::string enc = doc_.native() + ".enc";
  std::filesystem::rename(enc, tmp_.Path() / "kept.enc");
  std::filesystem::rename(doc_.native() + ".meta", tmp_.Path() / "kept.meta");
  const std::filesystem::path key = OtherKey();
  for (const Size size : kSizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    std::string whole = Whole("quorvane-sign", {doc_.native(), "--tui", "--no-timestamp", "--if-exists", "replace"},
                              size, "Quorvane Sign", "exit=0\n");
    ExpectReadable(whole, "DID: " + did + " Key ID: #active Output: contract.pdf.vrfy", size);
    ExpectReadable(whole, "DOCUMENT SIGNED Press q to quit", size);

    whole = Whole("quorvane-encrypt", {doc_.native(), nowhere, "--tui"}, size, "Quorvane Encrypt", "exit=1\n");
    ExpectReadable(whole, "Error: failed to fetch DID document", size);
    ExpectReadable(whole, "Press q to quit", size);
    whole = Whole("quorvane-encrypt", {doc_.native(), did, "--tui"}, size, "Quorvane Encrypt", "exit=0\n");
    ExpectReadable(whole, "Encrypted: contract.pdf.enc Metadata: contract.pdf.meta", size);
    ExpectReadable(whole, "DOCUMENT ENCRYPTED Press q to quit", size);

    std::filesystem::copy_file(tmp_.Path() / "kept.enc", enc, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(tmp_.Path() / "kept.meta", doc_.native() + ".meta",
                               std::filesystem::copy_options::overwrite_existing);
    whole = Whole("quorvane-decrypt", {enc, "--tui", "--key", key.native(), "--profile", "acme", "--out", out},
                  size, "Quorvane Decrypt", "exit=1\n");
    ExpectReadable(whole,
                   "Error: decryption authentication failed. Possible causes: - Wrong private key -- this file may "
                   "not be encrypted for this profile - File is corrupt or was tampered with The file was encrypted "
                   "to key 'active-encrypt' of " + did + ". Press q to quit",
                   size);
    whole = Whole("quorvane-decrypt", {enc, "--tui", "--out", out}, size, "Quorvane Decrypt", "exit=0\n");
    ExpectReadable(whole, "Output: contract.pdf From: " + did + " (claimed by the .meta, not authenticated)", size);
    ExpectReadable(whole, "DOCUMENT DECRYPTED Press q to quit", size);
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);

    // The check's own view keeps its title and scrolls the lines under it; its box ends the run.
    whole = Whole("quorvane-check", {"--tui"}, size, "Quorvane Configuration Check", "", "\u00b7 q", /*top=*/2);
    ExpectReadable(whole, "error(s) Result:", size);
  }
}

// The set-up menu's runner: a pull ends in a result (its steps and box), and in an error once the site is
// down; each is read whole, Enter leads back to the menu and q leaves it.
TEST_F(NarrowScreenTest, TheSetupMenusErrorAndResultCanBeReadWhole) {
  InstallOne();
  const Menu pull{.ready = "items", .open = {"Home", "Down", "Down", "Down", "Down", "Down", "Enter"},
                  .leave = {"Enter", "q"}};
  for (const Size size : kSizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    const std::string whole =
        Whole("quorvane-setup", {}, size, "Quorvane Setup", "exit=0\n", "menu", 0, pull);
    ExpectReadable(whole, "[PASS] Load configuration [PASS] Pull DID document(s) [PASS] Save to disk", size);
    ExpectReadable(whole, "COMPLETE Press Enter to return to menu", size);
  }
  nginx_->GoDown();
  for (const Size size : kSizes) {
    SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
    const std::string whole = Whole("quorvane-setup", {}, size, "Quorvane Setup", "exit=0\n", "menu", 0, pull);
    ExpectReadable(whole, "✗ Error:", size);
    ExpectReadable(whole, "Press Enter to return to menu", size);
  }
}

}  // namespace
}  // namespace quorvane
