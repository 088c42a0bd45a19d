/*
 * Exercises the credential wallet from end to end: gathering tokens from files, folders and zip
 * archives, turning a holder's DID into a folder name, and importing, opening, listing and
 * rechecking what is kept on disk. The bundle tests build zip archives byte by byte, so that
 * headers can claim sizes the data does not have. The wallet tests share a fixture whose issuers
 * sign tokens in memory and publish their documents through a resolver that counts its calls. A
 * typical test signs tokens, imports them into a temporary root, then reads both the outcomes and
 * the files left behind. Many tests import several times into one root, so their steps depend on
 * the wallet state the earlier steps left.
 */
#include "internal/gaiax/wallet.h"

#include <sys/stat.h>
#include <zlib.h>

#include <set>
#include <stop_token>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/gaiax/sign.h"
#include "internal/gaiax/test_support.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::gaiax {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// ZipEntry is one member of a hand-made zip archive. `declared` is the uncompressed size its headers
// claim (the true size when unset); `deflate` compresses it.
struct ZipEntry {
  std::string name;
  std::string data;
  // Goes into the uncompressed-size field of both headers, while the compressed size stays true.
  // An archive can so lie about how far an entry inflates and still be walked from entry to entry.
  std::optional<std::uint32_t> declared;
  bool deflate = false;
};

// Appends the low byte first, as zip fields are little-endian, and drops whatever lies above 16
// bits: 0x0403 becomes the bytes 03 04.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Writes the low half first, so the local header signature 0x04034b50 comes out as 50 4b 03 04,
// which begins with the letters PK.
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// Compresses in one call to the raw deflate form that zip method 8 stores. The window bits are
// negative (-15) to leave out the zlib header and checksum, which a zip reader would take for
// damaged data.
std::string Deflate(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream, so it comes after deflateInit2. A buffer of that
  // size lets the single Z_FINISH call below reach Z_STREAM_END without a loop.
  std::string out(deflateBound(&z, data.size()), '\0');
  // The cast is needed because next_in is a pointer to non-const bytes by default; deflate only
  // reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from its upper bound down to the bytes really written; the zeros left over
  // would otherwise become part of the entry's body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Zip writes a plain zip archive: local headers with the sizes, the central directory, its end record.
std::string Zip(const std::vector<ZipEntry>& entries) {
  // Local headers and bodies grow in one string and directory records in the other, since the
  // directory has to follow the last body but needs each entry's offset as it is written.
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    const std::string body = e.deflate ? Deflate(e.data) : e.data;
    // The checksum covers the uncompressed data, also for a deflated entry, because a reader
    // compares it after inflating.
    const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                      static_cast<uInt>(e.data.size())));
    const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
    // The run of fields from the version needed to the extra length is the same in a local header
    // and in a directory record, so one lambda writes both and the two cannot disagree.
    auto fields = [&](std::string& to) {
      Put16(to, 20);                 // version needed
      Put16(to, 0);                  // flags
      Put16(to, e.deflate ? 8 : 0);  // method
      Put16(to, 0);                  // time
      Put16(to, 0x21);               // date: 1980-01-01
      Put32(to, crc);
      Put32(to, static_cast<std::uint32_t>(body.size()));
      Put32(to, size);
      Put16(to, static_cast<std::uint32_t>(e.name.size()));
      Put16(to, 0);  // extra
    };
    // Taken before the local header is appended: the directory record must point at the header's
    // signature, not at the name or the body.
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    fields(out);
    out += e.name;
    out += body;
    Put32(central, 0x02014b50);
    // The directory record has this one field between its signature and the shared run; the local
    // header has none there.
    Put16(central, 20);  // made by
    fields(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, offset);
    central += e.name;
  }
  // Must be read before the directory is appended, as the end record gives the place where the
  // directory starts.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The entry count is written twice: for this disk and for the whole archive, which are the same
  // in an archive of one part. Both are 16-bit fields, so this helper suits archives of up to
  // 65535 entries.
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);
  return out;
}

// Tells whether a path still leads to the same file on disk: a rename over it gives another inode,
// writing in place does not. A failed stat fails the test but does not stop it, and 0 is returned
// from the zeroed struct.
ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Eleven characters in three segments. As an array its sizeof is 12 with the terminator, which is
// why a declared size below is written as sizeof kToken - 1.
const char kToken[] = "aaa.bbb.ccc";

TEST(ReadBundleTest, GathersFilesFoldersAndZipArchives) {
  test::TempDir dir;
  const std::string big(2 << 20, 'x');
  // Surrounding blanks and quotes do not spoil a token. The archive's lrn.jwt takes this one's
  // place in the result, so the value here never shows in the final map.
  dir.Write("folder/lrn.jwt", " \"aaa.bbb.lrn\"\n");
  // It has three segments and token characters throughout, so it is the size, over 2 MiB, that
  // keeps it out when found in a folder. The file named directly below is as large and is read.
  dir.Write("folder/big.jwt", big.substr(0, 1000) + ".a.b" + big);
  // The two dots inside the string would split this into three parts, so counting dots alone would
  // let it through; the braces, quotes and colon rule it out.
  dir.Write("folder/json.jwt", "{\"a\":\"b.c.d\"}");
  dir.Write("folder/four.jwt", "a.b.c.d");
  // Shaped like a token, but one level further down: a folder is read without descending into its
  // subfolders.
  dir.Write("folder/sub/deeper.jwt", "not.read.here");
  dir.Write("direct.jwt", big + "x.y.z");  // named directly, read whatever its size
  ::symlink((dir.Path() / "folder/lrn.jwt").c_str(), (dir.Path() / "folder/link.jwt").c_str());
  // The extension is in capitals to show that an archive is recognised whatever the letter case.
  // Its entries cover a path inside the archive, a folder entry, a deflated one, one past the size
  // limit and a name already used in the folder.
  dir.Write("wizard.ZIP", Zip({
                              {.name = "creds/legal-person.jwt", .data = "lp.lp.lp\n"},
                              {.name = "creds/", .data = ""},
                              {.name = "compliance.jwt", .data = "c.c.c", .deflate = true},
                              {.name = "huge.jwt", .data = "h.h.h" + std::string(2 << 20, ' ')},
                              {.name = "lrn.jwt", .data = "zip.lrn.later"},
                          }));

  // The result is keyed by the last part of each name, so creds/legal-person.jwt arrives as
  // legal-person.jwt. Where a name comes twice, the later source wins: the archive is given after
  // the folder, and its lrn.jwt is the one kept.
  auto got = ReadBundle({dir.Path() / "folder", dir.Path() / "direct.jwt", dir.Path() / "wizard.ZIP"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(*got, ElementsAre(Pair("compliance.jwt", "c.c.c"), Pair("direct.jwt", big + "x.y.z"),
                                Pair("legal-person.jwt", "lp.lp.lp"), Pair("lrn.jwt", "zip.lrn.later")));

  // A path that does not exist fails the whole call, unlike a file inside a folder that is no
  // token, which is passed over in silence.
  auto missing = ReadBundle({dir.Path() / "nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Text(), HasSubstr("no such file or directory"));
  // Begins with the letters of a zip signature but has no directory or end record, so the archive
  // as a whole is an error and not an empty bundle.
  dir.Write("broken.zip", "PK not really");
  EXPECT_FALSE(ReadBundle({dir.Path() / "broken.zip"}).has_value());
}

TEST(ReadBundleTest, AZipEntryIsReadOnlyToTheLimitWhateverItsHeaderClaims) {
  // An entry that claims a few bytes but inflates to more than a mebibyte is skipped, not read whole;
  // its neighbours are read as usual.
  test::TempDir dir;
  // Trimmed of its newlines this would be a valid token, so nothing but the limit on inflated
  // bytes can keep it out.
  const std::string bomb = std::string(kToken) + std::string(3 << 20, '\n');
  // The headers of bomb.jwt claim 11 bytes for more than 3 MiB. The entry exact.jwt holds 11 +
  // (1048576 - 11) = 1048576 bytes, just 1 MiB, and is expected below: the limit itself is still
  // allowed.
  dir.Write("bomb.zip", Zip({
                            {.name = "bomb.jwt", .data = bomb, .declared = sizeof kToken - 1, .deflate = true},
                            {.name = "exact.jwt", .data = std::string(kToken) + std::string((1 << 20) - 11, ' ')},
                            {.name = "after.jwt", .data = "a.f.t", .deflate = true},
                        }));
  auto got = ReadBundle({dir.Path() / "bomb.zip"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(*got, ElementsAre(Pair("after.jwt", "a.f.t"), Pair("exact.jwt", kToken)));
}

TEST(ReadBundleTest, ReadsWhatCanBeATokenAndLeavesTheRestUnread) {
  // Entries that are plainly not tokens (a page, JSON, text with a space) inflate to 1 MiB each, 64 MiB in
  // all: each is left at its first chunk, so the whole stays far inside the bound of bytes read.
  test::TempDir dir;
  std::vector<ZipEntry> entries;
  // Three kinds of junk, 21 entries of each, make 63 entries of 1 MiB. Inflated whole they would
  // go far past the 16 MiB allowed for one import and fail the call, so success here shows that
  // they are given up early.
  for (std::string_view junk : {"<html>", "{\"a\":1}", "two words."}) {
    for (int i = 0; i < 21; ++i) {
      // The first two characters of the junk go into the name to keep the three groups apart,
      // since each group counts from 0 again.
      entries.push_back({.name = text::Sprintf("junk-%s-%d", junk.substr(0, 2), i),
                         .data = std::string(junk) + std::string((1 << 20) - junk.size(), 'x'),
                         .deflate = true});
    }
  }
  // Blanks, quotes and the final newline are stripped, while '-', '_' and '=' inside a segment are
  // accepted as token characters.
  entries.push_back({.name = "quoted.jwt", .data = " \"a-b_c=.d.e\" \n", .deflate = true});
  // Three dots make four segments, one too many for a compact token.
  entries.push_back({.name = "three-dots.jwt", .data = "a.b.c.d"});
  // It has the right number of dots, but blanks are trimmed at the ends only; one in the middle
  // means this is no token.
  entries.push_back({.name = "inner-space.jwt", .data = "a.b c.d"});
  // The last segment is empty, yet the form of three segments is there. Reading a bundle judges
  // the form only; signatures are a matter for the import.
  entries.push_back({.name = "alg-none.jwt", .data = "eyJhbGciOiJub25lIn0.e30."});
  dir.Write("junk.zip", Zip(entries));
  auto got = ReadBundle({dir.Path() / "junk.zip"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(*got, ElementsAre(Pair("alg-none.jwt", "eyJhbGciOiJub25lIn0.e30."), Pair("quoted.jwt", "a-b_c=.d.e")));
}

TEST(ReadBundleTest, BoundsTheWholeImport) {
  test::TempDir dir;
  // Every entry gets a name of its own, t0.jwt, t1.jwt and so on. With equal names the result map
  // would be smaller than the number of entries, and the size check below would say nothing.
  auto small_entries = [](std::size_t n) {
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < n; ++i) {
      entries.push_back({.name = text::Sprintf("t%d.jwt", i), .data = text::Sprintf("a.b.%d", i)});
    }
    return entries;
  };
  dir.Write("at.zip", Zip(small_entries(kMaxBundleEntries)));
  auto at = ReadBundle({dir.Path() / "at.zip"});
  ASSERT_TRUE(at.has_value()) << at.error().Text();
  EXPECT_EQ(at->size(), kMaxBundleEntries);
  // The bound is over the whole call: one more file beside the archive passes it, and so does an archive
  // of one entry more.
  const fs::path extra = dir.Write("extra.jwt", "x.y.z");
  // The archive uses up the whole allowance, so the single file after it is number 1001. The error
  // names the path at which the count went over, which is the extra file and not the archive.
  auto beside = ReadBundle({dir.Path() / "at.zip", extra});
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error().Text(), extra.native() + ": more than 1000 files or zip entries in one import");
  dir.Write("past.zip", Zip(small_entries(kMaxBundleEntries + 1)));
  auto past = ReadBundle({dir.Path() / "past.zip"});
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().Text(), (dir.Path() / "past.zip").native() + ": more than 1000 files or zip entries in one import");

  // Entries that can be tokens to their last byte count whole: 17 of just under 1 MiB pass 16 MiB.
  const std::string big = "a.b." + std::string((1 << 20) - 100, 'A');
  std::vector<ZipEntry> bigs;
  // Each entry is 4 + 1048476 = 1048480 bytes. Seventeen make 17824160, above the bound of
  // 16777216; sixteen make 16775680, which is 1536 bytes below it.
  for (int i = 0; i < 17; ++i) {
    bigs.push_back({.name = text::Sprintf("big%d.jwt", i), .data = big, .deflate = true});
  }
  dir.Write("big.zip", Zip(bigs));
  auto inflated = ReadBundle({dir.Path() / "big.zip"});
  ASSERT_FALSE(inflated.has_value());
  EXPECT_EQ(inflated.error().Text(), (dir.Path() / "big.zip").native() + ": more than 16 MiB to read in one import");
  // With one entry fewer the same data is accepted, so it was the total that failed the call and
  // not any single entry.
  bigs.pop_back();
  dir.Write("big.zip", Zip(bigs));
  EXPECT_TRUE(ReadBundle({dir.Path() / "big.zip"}).has_value());
}

// Opening a pipe for reading normally blocks until something opens it for writing. Nothing does
// here, so a reader that opened it in the plain way would hang the test instead of failing it.
TEST(ReadBundleTest, APipeIsRefusedNotWaitedFor) {
  test::TempDir dir;
  // One name for each way of reading, as a plain token file and as an archive, since both have to
  // turn the pipe away.
  for (std::string_view name : {"fifo.jwt", "fifo.zip"}) {
    SCOPED_TRACE(name);
    const fs::path fifo = dir.Path() / name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto got = ReadBundle({fifo});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "open " + fifo.native() + ": not a regular file");
  }
}

// The table shows the encoding: ':' becomes '_', an encoded port colon '%3A' becomes '+', and
// other characters become '~' with two hex digits, such as '/' as ~2f. Capitals are encoded too,
// so 'E' is ~45, and a holder that is not a did:web starts with '~~'. Of the three dots in
// "did:web:..." the first and last are encoded, which leaves a name that is no path step.
TEST(FolderNameTest, NamesTheFolderAndRefusesWhatWouldLeadElsewhere) {
  const struct {
    std::string_view holder, want;
  } kNames[] = {
      {"did:web:example.org", "example.org"},
      {"did:web:example.org%3A8443:users:alice", "example.org+8443_users_alice"},
      {"https://x.example/a?b", "~~https_~2f~2fx.example~2fa~3fb"},
      {"did:web:a\\b|c*d\"e<f>", "a~5cb~7cc~2ad~22e~3cf~3e"},
      {"did:web:...", "~2e.~2e"},
      {"did:web:Example.org", "~45xample.org"},
  };
  for (const auto& n : kNames) {
    SCOPED_TRACE(n.holder);
    auto got = FolderName(n.holder);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, n.want);
  }
  // Refused are names with nothing in them, the path steps "." and "..", and names with a control
  // character such as a newline or 0x7f. These give an error and not an encoded name.
  for (std::string_view bad : {"", "did:web:", "did:web:.", "did:web:..", "..", "did:web:a\nb", "did:web:a\x7f"}) {
    SCOPED_TRACE(bad);
    auto got = FolderName(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), HasSubstr("cannot name a wallet or key folder"));
  }
}

TEST(FolderNameTest, HoldersThatAnEarlierReleaseMixedUpGetAFolderEach) {
  // Pairs of holders whose folders an earlier release named alike, and a few more that look alike.
  const std::vector<std::pair<std::string, std::string>> kPairs = {
      {"did:web:host:a_b", "did:web:host:a:b"},         {"did:web:host%3A8443", "did:web:host-8443"},
      {"did:web:did:key:z6Mk", "did:key:z6Mk"},         {"did:web:h:a*b", "did:web:h:a?b"},
      {"did:web:Host.example", "did:web:host.example"}, {"did:web:a%3a1", "did:web:a%3A1"},
      {"did:web:a+1", "did:web:a%3A1"},                 {"did:web:a.", "did:web:a"},
  };
  std::set<std::string> names;
  // Counts the distinct holders, because did:web:a%3A1 stands in two of the pairs. Comparing the
  // names with twice the number of pairs would be off by one.
  std::set<std::string> holders;
  for (const auto& [a, b] : kPairs) {
    SCOPED_TRACE(a + " / " + b);
    for (const std::string& holder : {a, b}) {
      auto name = FolderName(holder);
      ASSERT_TRUE(name.has_value()) << name.error().Text();
      // Names of a few characters that every file system keeps apart, whatever it does with letter case.
      EXPECT_EQ(name->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-_+~"), std::string::npos) << *name;
      // A leading dot would hide the folder or form a path step, and some systems drop a trailing
      // one, which would make "a." and "a" the same folder.
      EXPECT_FALSE(name->starts_with('.') || name->ends_with('.')) << *name;
      names.insert(*name);
      holders.insert(holder);
    }
    // The comparison of the two sets below covers all holders at once; this one comes first so
    // that a clash within a pair is reported with that pair's trace.
    EXPECT_NE(FolderName(a).value(), FolderName(b).value());
  }
  EXPECT_EQ(names.size(), holders.size());
  // How an earlier release named them, which its folders still have.
  EXPECT_EQ(LegacyFolderName("did:web:host:a_b").value(), "host_a_b");
  // In the old scheme ':' became '_' and a real '_' stayed as it was, so this holder and the one
  // above both come to host_a_b. A port colon became '-', which clashed with a host that has a '-'
  // of its own.
  EXPECT_EQ(LegacyFolderName("did:web:host:a:b").value(), "host_a_b");
  EXPECT_EQ(LegacyFolderName("did:web:example.org%3A8443:users:alice").value(), "example.org-8443_users_alice");
  EXPECT_FALSE(LegacyFolderName("did:web:..").has_value());
}

// WalletTest has an organisation, a notary, a compliance service and a registry, all resolvable, and an
// empty wallet root.
class WalletTest : public ::testing::Test {
 protected:
  // Gives each issuer a key and publishes its document under its DID. The root is only a path at
  // this point: no folder is made, so a test can tell from its existence whether an import wrote
  // anything.
  WalletTest()
      : org_("did:web:org.example"),
        other_("did:web:other.example"),
        notary_("did:web:notary.example"),
        compliance_("did:web:compliance.example"),
        registry_("did:web:registry.example") {
    // A signature can be checked only if the issuer's document is in this map. Tests that make
    // further issuers either add their documents here or leave them out on purpose.
    for (const testing::Issuer* i : {&org_, &other_, &notary_, &compliance_, &registry_}) {
      docs_.documents[i->Did()] = i->Document();
    }
    root_ = dir_.Path() / "credentials" / "gaia-x";
  }

  // Runs an import with the fixture's root, resolver and clock. An empty holder leaves it to the
  // import to learn from the tokens whose they are; tokens that don't say so need it given.
  ImportResult Import(const std::map<std::string, std::string>& tokens, std::string_view holder = "") {
    return gaiax::Import(root_, tokens, holder, docs_.AsResolver(), now_);
  }
  // Kept imports and expects success with one outcome per token.
  std::vector<Outcome> Kept(const std::map<std::string, std::string>& tokens, std::string_view holder = "") {
    ImportResult r = Import(tokens, holder);
    // An error here means that the import as a whole could not run. A token that is refused is not
    // an error: it comes back as an outcome with stored unset and a note, which callers have to
    // check themselves.
    EXPECT_FALSE(r.error.has_value()) << r.error->Text();
    EXPECT_TRUE(r.wallet.has_value());
    return r.outcomes;
  }
  // Signed by the organisation itself, with its own DID as subject. A different name gives a
  // different token even when the span is the same, which several tests rely on.
  std::string LegalPerson(const testing::Span& span, std::string_view name = "Org Inc.") const {
    return org_.Sign(testing::LegalPersonClaims(org_.Did(), name, span));
  }
  // Parses the given tokens and has the compliance service vouch for exactly those. A LegalPerson
  // signed again later is another token, so a credential made here for the old one does not cover
  // it.
  std::string Compliance(const std::vector<std::string>& vouched_tokens) const {
    std::vector<Credential> vouched;
    for (const std::string& t : vouched_tokens) {
      vouched.push_back(Parse(t).value());
    }
    return compliance_.Sign(testing::ComplianceClaims(compliance_.Did(), org_.Did(), span_, vouched));
  }
  fs::path Folder() const { return root_ / "org.example"; }

  test::TempDir dir_;
  fs::path root_;
  testing::Issuer org_, other_, notary_, compliance_, registry_;
  testing::MemoryResolver docs_;
  // The usual validity for tokens in these tests. It has to begin more than an hour before now_,
  // as spans that start one hour before now_ are expected to count as newer than this one.
  const testing::Span span_ = testing::ValidFor(90);
  // Read once, so that all imports of a test run on the same clock and the time stored in
  // wallet.json can be compared exactly. Tests that need another moment pass one derived from it.
  const text::Time now_ = text::Time::Now();
};

TEST_F(WalletTest, StoresEachKindOnceAndListsAndOpensIt) {
  const std::string lp = LegalPerson(span_);
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  const std::string terms = org_.Sign(testing::TermsClaims(org_.Did(), span_));
  const std::string member = registry_.Sign(testing::MembershipClaims(registry_.Did(), org_.Did(), span_));
  // Made after the others because it has to vouch for these very tokens.
  const std::string compliance = Compliance({lrn, lp, terms});
  std::vector<Outcome> out = Kept({{"lp.jwt", lp}, {"lrn.jwt", lrn}, {"terms.jwt", terms},
                                   {"compliance.jwt", compliance}, {"membership.jwt", member},
                                   {"other.jwt", org_.Sign(json::Parse(R"({"issuer":"x","type":["A","B"]})").value())},
                                   {"text.txt", "not a token"}});
  ASSERT_EQ(out.size(), 7u);
  // Parse failures and other kinds first, then the rest in name order.
  EXPECT_EQ(out[0].source, "other.jwt");
  // A credential of another kind is marked as ignored, while text that cannot be parsed at all has
  // no credential in its outcome. The two cases stay distinct for the caller.
  EXPECT_TRUE(out[0].ignored);
  EXPECT_EQ(out[0].note, "not a Gaia-X or membership credential (A, B)");
  EXPECT_EQ(out[1].source, "text.txt");
  EXPECT_FALSE(out[1].cred.has_value());
  EXPECT_EQ(out[1].note, "not a credential: not a compact JWT (1 parts)");
  for (std::size_t i = 2; i < out.size(); ++i) {
    SCOPED_TRACE(out[i].source);
    EXPECT_TRUE(out[i].stored) << out[i].note;
    EXPECT_EQ(out[i].note, "");
  }
  EXPECT_EQ(out[2].source, "compliance.jwt");

  EXPECT_EQ(test::FileMode(Folder()), 0700u);
  // Files are named for the kind and not for their source: lp.jwt was stored as legal-person.jwt.
  // There is no history folder yet, because nothing has been replaced.
  EXPECT_THAT(test::DirNames(Folder()), ElementsAre("compliance.jwt", "legal-person.jwt", "lrn.jwt", "membership.jwt",
                                           "terms-and-conditions.jwt", "wallet.json"));
  for (const std::string& name : test::DirNames(Folder())) {
    EXPECT_EQ(test::FileMode(Folder() / name), 0600u) << name;
  }
  // The token is stored unchanged but for a newline at the end, which reading trims again.
  EXPECT_EQ(dir_.Read("credentials/gaia-x/org.example/lrn.jwt"), lrn + "\n");
  auto wallet_json = json::Parse(dir_.Read("credentials/gaia-x/org.example/wallet.json")).value();
  EXPECT_EQ(wallet_json.members().front().first, "holder");
  EXPECT_EQ(wallet_json.StringAt("holder"), org_.Did());
  EXPECT_EQ(wallet_json.StringAt("updated"), now_.UTC().FormatRFC3339());

  auto opened = Open(root_, org_.Did());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::vector<Kind> kinds;
  for (const Credential& c : opened->Held()) {
    kinds.push_back(c.kind);
  }
  // Held gives the credentials in a fixed order of kinds, which differs from the order of the file
  // names on disk.
  EXPECT_THAT(kinds, ElementsAre(Kind::kLRN, Kind::kLegalPerson, Kind::kTerms, Kind::kCompliance, Kind::kMembership));

  // Listed with another wallet, by holder; a folder whose wallet.json is missing or says no usable holder is
  // listed too, holder unknown, with what is wrong with it. A folder with neither is no wallet.
  Kept({{"b.jwt", other_.Sign(testing::LegalPersonClaims(other_.Did(), "Other", span_))}});
  // The stray folder has a token but no wallet.json, so neither its holder nor any issuer's key
  // can be known.
  dir_.Write("credentials/gaia-x/stray/lrn.jwt", lrn);
  dir_.Write("credentials/gaia-x/empty-holder/wallet.json", R"({"holder":""})");
  dir_.Write("credentials/gaia-x/bad-time/wallet.json", R"({"holder":"did:web:bad-time","updated":"yesterday"})");
  // This folder has neither a token nor a wallet.json, only an empty history. It must not turn up
  // in the listing, which therefore has five wallets and not six.
  fs::create_directories(root_ / "nothing" / "history");
  auto listed = List(root_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 5u);
  const fs::path root = root_;
  // Looks a wallet up by its folder, since two of them share the empty holder and their order
  // between themselves should not matter here. A folder that is not listed gives a text of its
  // own, so the mismatch explains itself.
  auto problems = [&](std::string_view folder) {
    for (const Wallet& w : *listed) {
      if (w.dir == root / folder) {
        return w.problems;
      }
    }
    return std::vector<std::string>{"not listed"};
  };
  // Sorted by holder, so the two without a usable one come first. An unreadable "updated" time
  // does not cost a wallet its holder: bad-time is still listed under its DID.
  EXPECT_EQ((*listed)[0].holder, "");
  EXPECT_EQ((*listed)[1].holder, "");
  EXPECT_EQ((*listed)[2].holder, "did:web:bad-time");
  EXPECT_EQ((*listed)[3].holder, org_.Did());
  EXPECT_EQ((*listed)[3].creds.size(), 5u);
  EXPECT_THAT((*listed)[3].problems, IsEmpty());
  EXPECT_EQ((*listed)[4].holder, other_.Did());
  EXPECT_THAT(problems("stray"), ElementsAre((root_ / "stray" / "wallet.json").native() +
                                             ": missing; the wallet's holder and its issuers' keys are unknown"));
  EXPECT_THAT(problems("empty-holder"), ElementsAre((root_ / "empty-holder" / "wallet.json").native() + ": no holder"));
  EXPECT_THAT(problems("bad-time"),
              ElementsAre((root_ / "bad-time" / "wallet.json").native() + ": \"updated\" is not a time"));
  // A root that does not exist counts as having no wallets and is not an error, as is the case
  // before the first import.
  EXPECT_THAT(*List(dir_.Path() / "none"), IsEmpty());
}

TEST_F(WalletTest, ADamagedTokenFileIsLeftOutListedAndReplacedByAnImport) {
  // Opening a wallet that was never written succeeds with nothing in it, and its dir is already
  // the folder an import would use.
  auto empty = Open(root_, org_.Did());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->creds.empty());
  EXPECT_TRUE(empty->damaged.empty());
  EXPECT_EQ(empty->dir, Folder());

  const std::string lp = LegalPerson(span_);
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  Kept({{"lp.jwt", lp}, {"lrn.jwt", lrn}});
  dir_.Write("credentials/gaia-x/org.example/compliance.jwt", "garbage\n");
  // A directory under a token's file name makes the read itself fail, where the garbage above can
  // be read but not parsed. Both have to end up as damaged files without failing the whole
  // opening.
  fs::create_directory(Folder() / "membership.jwt");  // a file that cannot be read at all
  auto broken = Open(root_, org_.Did());
  ASSERT_TRUE(broken.has_value()) << broken.error().Text();
  // The two good tokens stay usable; damage to one file costs only that file.
  EXPECT_EQ(broken->creds.size(), 2u);
  ASSERT_EQ(broken->damaged.size(), 2u);
  EXPECT_EQ(broken->damaged[0].kind, Kind::kCompliance);
  EXPECT_EQ(broken->damaged[0].path, Folder() / "compliance.jwt");
  EXPECT_EQ(broken->damaged[0].problem, (Folder() / "compliance.jwt").native() + ": not a compact JWT (1 parts)");
  EXPECT_EQ(broken->damaged[1].kind, Kind::kMembership);
  EXPECT_THAT(broken->damaged[1].problem, HasSubstr((Folder() / "membership.jwt").native()));
  auto listed = List(root_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().damaged.size(), 2u);

  // An import of a good Compliance credential takes the damaged file's place.
  std::vector<Outcome> out = Kept({{"compliance.jwt", Compliance({lrn, lp})}}, org_.Did());
  // The outcome says stored with a note about the damage. Nothing needs comparing by date, as the
  // damaged file has no readable credential to be older or newer than.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].stored) << out[0].note;
  EXPECT_EQ(out[0].note, "replaces the damaged compliance.jwt");
  auto repaired = Open(root_, org_.Did());
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->creds.count(Kind::kCompliance), 1u);
  // The import touched only the file of the kind it brought, so the unreadable membership stays
  // listed as damaged.
  ASSERT_EQ(repaired->damaged.size(), 1u);
  EXPECT_EQ(repaired->damaged[0].kind, Kind::kMembership);
}

TEST_F(WalletTest, AReplacedTokenGoesToTheHistoryUnderTheKindItWasHeldAs) {
  // lrn.jwt holds a token that is itself of no Gaia-X kind (put there by hand, or by an older release).
  const std::string lp = LegalPerson(span_);
  Kept({{"lp.jwt", lp}});
  // The old token starts 72 hours back, which makes the new one the later of the two and gives the
  // history file a stamp that the new token cannot have.
  const testing::Span earlier{now_.Add(-std::chrono::hours(72)), span_.until};
  json::Value odd = testing::LRNClaims(notary_.Did(), org_.Did(), earlier);
  // Only the type changes; the claims are otherwise those of a registration number. The parser
  // therefore calls the token kOther, while its file name still says it is held as an LRN.
  odd.Set("type", json::Value::StringArray({"VerifiableCredential"}));
  const std::string odd_token = notary_.Sign(odd);
  dir_.Write("credentials/gaia-x/org.example/lrn.jwt", odd_token + "\n");
  // The map key comes from the file name and the credential's own kind from its content. Here the
  // two differ, and the history name must follow the key.
  ASSERT_EQ(Open(root_, org_.Did())->creds.at(Kind::kLRN).kind, Kind::kOther);

  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  std::vector<Outcome> out = Kept({{"lrn.jwt", lrn}}, org_.Did());
  ASSERT_TRUE(out.at(0).stored) << out.at(0).note;
  const text::CivilTime t = earlier.from.UTC().Civil();
  // The name is made of the kind it was held as and the replaced token's own validFrom in UTC. A
  // name built from the token's parsed kind would lose the link to lrn.jwt.
  const std::string history =
      text::Sprintf("lrn-%04d%02d%02dT%02d%02d%02dZ.jwt", t.year, t.month, t.day, t.hour, t.minute, t.second);
  EXPECT_THAT(test::DirNames(Folder() / "history"), ElementsAre(history));
  EXPECT_EQ(dir_.Read("credentials/gaia-x/org.example/history/" + history), odd_token + "\n");
}

TEST_F(WalletTest, HolderRules) {
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  // A registration number alone doesn't say whose it is, so with no holder given the import stops
  // before it makes any folder.
  ImportResult alone = Import({{"lrn.jwt", lrn}});
  ASSERT_TRUE(alone.error.has_value());
  EXPECT_EQ(alone.error->Text(),
            "these credentials don't say whose they are (no LegalPerson or membership); pass --holder <did>");
  EXPECT_FALSE(fs::exists(root_));

  // With the holder given the import runs, but the token is still refused: without a LegalPerson
  // there is nothing to show that the number belongs to this holder.
  std::vector<Outcome> given = Kept({{"lrn.jwt", lrn}}, org_.Did());
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].note, "no LegalPerson to tie this registration number to; import them together");

  // The LegalPerson points to one organisation and the membership to another. With no holder given
  // neither can win, so the whole import is refused and both are named.
  const std::string member_of_other = registry_.Sign(testing::MembershipClaims(registry_.Did(), other_.Did(), span_));
  ImportResult two = Import({{"lp.jwt", LegalPerson(span_)}, {"m.jwt", member_of_other}});
  ASSERT_TRUE(two.error.has_value());
  EXPECT_EQ(two.error->Text(),
            "these credentials belong to more than one organisation (did:web:org.example, did:web:other.example); "
            "import them separately");

  // With the holder given, what is not the holder's is refused one by one.
  std::vector<Outcome> mixed = Kept({{"m.jwt", member_of_other},
                                     {"other-lp.jwt", other_.Sign(testing::LegalPersonClaims(other_.Did(), "O", span_))}},
                                    org_.Did());
  ASSERT_EQ(mixed.size(), 2u);
  // A membership is matched by its subject, since a registry signs it, while a LegalPerson is
  // matched by its signer. The two notes show this difference.
  EXPECT_EQ(mixed[0].note, "membership of did:web:other.example, not of did:web:org.example");
  EXPECT_EQ(mixed[1].note, "signed by did:web:other.example, not by did:web:org.example");
}

TEST_F(WalletTest, AHolderThatNamesNoFolderIsRefusedAndNothingIsWritten) {
  // A membership whose subject is "did:web:.." would otherwise put membership.jwt in the wallet root.
  for (std::string_view holder : {"did:web:..", "did:web:.", "did:web:"}) {
    SCOPED_TRACE(holder);
    const std::string member = registry_.Sign(testing::MembershipClaims(registry_.Did(), holder, span_));
    // Here the holder is taken from the membership's subject; below, the same DID is passed in
    // directly. Both ways have to reach the same refusal.
    ImportResult hinted = Import({{"m.jwt", member}});
    ASSERT_TRUE(hinted.error.has_value());
    EXPECT_THAT(hinted.error->Text(), HasSubstr("cannot name a wallet or key folder"));
    ImportResult given = Import({{"m.jwt", member}}, holder);
    ASSERT_TRUE(given.error.has_value());
    // Checks the parent of the wallet root, so that even making an empty root folder would be
    // noticed.
    EXPECT_FALSE(fs::exists(dir_.Path() / "credentials"));
  }
}

TEST_F(WalletTest, VerdictsOfOneToken) {
  const std::string lp = LegalPerson(span_);
  Kept({{"lp.jwt", lp}});
  // Runs from 100 days ago to one day ago, so its start is past and only its end rules it out.
  const testing::Span expired{now_.Add(-std::chrono::hours(24 * 100)), now_.Add(-std::chrono::hours(24))};
  const testing::Span later{now_.Add(std::chrono::hours(24)), now_.Add(std::chrono::hours(24 * 90))};
  const std::string foreign = [&] {  // signed with a key the issuer does not publish
    // A second issuer with the same DID but a key of its own. The resolver still answers with the
    // document of org_, so the DID matches and the signature does not.
    const testing::Issuer impostor(org_.Did());
    return impostor.Sign(testing::LegalPersonClaims(org_.Did(), "Org Inc.", span_));
  }();
  const struct {
    std::string_view name;
    std::string token;
    // Compared with the start of the note only, because some notes go on with a date.
    std::string_view want;
  } kCases[] = {
      {"same token again", lp, "already held"},
      {"signature", foreign, "signature: signature does not verify"},
      {"expired", LegalPerson(expired), "expired "},
      {"not yet valid", LegalPerson(later), "not yet valid"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Outcome> out = Kept({{"x.jwt", c.token}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].stored);
    EXPECT_THAT(out[0].note, StartsWith(c.want));
  }
  // After all four refusals the wallet still holds the first token, byte for byte.
  EXPECT_EQ(Open(root_, org_.Did())->creds.at(Kind::kLegalPerson).raw, lp);
}

TEST_F(WalletTest, AnExpiredCredentialIsSaidExpiredEvenWhenHeld) {
  const testing::Span expired{now_.Add(-std::chrono::hours(24 * 100)), now_.Add(-std::chrono::hours(24))};
  // The clock is set back 48 hours, and the token ran out 24 hours ago, so for this import it is
  // still valid and is stored.
  const std::string lp = LegalPerson(expired);
  // Put it in the wallet as an earlier run would have, while it was valid.
  auto earlier = gaiax::Import(root_, {{"lp.jwt", lp}}, "", docs_.AsResolver(), now_.Add(-std::chrono::hours(48)));
  ASSERT_TRUE(earlier.outcomes.at(0).stored) << earlier.outcomes.at(0).note;
  std::vector<Outcome> out = Kept({{"lp.jwt", lp}});
  // The same token is now both held and expired. The expiry has to be said first, since "already
  // held" would let the user think that all is well.
  EXPECT_EQ(out.at(0).note, "expired " + DateText(expired.until));
}

TEST_F(WalletTest, ANewerCredentialReplacesAndTheOldGoesToTheHistory) {
  // The spans begin 48 and 24 hours ago and end at the same time, so only the start can decide
  // which credential is newer.
  const testing::Span first{now_.Add(-std::chrono::hours(48)), now_.Add(std::chrono::hours(24 * 90))};
  const testing::Span second{now_.Add(-std::chrono::hours(24)), now_.Add(std::chrono::hours(24 * 90))};
  const std::string old_lp = LegalPerson(first, "Old Inc.");
  const std::string new_lp = LegalPerson(second, "New Inc.");
  Kept({{"lp.jwt", new_lp}});
  // The older credential arrives second and is refused, so the order in which tokens are brought
  // in does not matter.
  std::vector<Outcome> older = Kept({{"lp.jwt", old_lp}});
  EXPECT_EQ(older.at(0).note, "older than the one held (" + DateText(second.from) + ")");

  const std::string newest = LegalPerson({now_.Add(-std::chrono::hours(1)), second.until}, "Newest Inc.");
  std::vector<Outcome> replaced = Kept({{"lp.jwt", newest}});
  EXPECT_TRUE(replaced.at(0).stored);
  EXPECT_EQ(replaced.at(0).note, "replaces the one from " + DateText(second.from));
  const text::CivilTime t = Parse(new_lp)->valid_from.UTC().Civil();
  const std::string history =
      text::Sprintf("legal-person-%04d%02d%02dT%02d%02d%02dZ.jwt", t.year, t.month, t.day, t.hour, t.minute, t.second);
  // Only the credential that was really replaced is there. The older one that was refused was
  // never held and leaves no trace in the history.
  EXPECT_THAT(test::DirNames(Folder() / "history"), ElementsAre(history));
  EXPECT_EQ(dir_.Read("credentials/gaia-x/org.example/history/" + history), new_lp + "\n");
  EXPECT_EQ(test::FileMode(Folder() / "history"), 0700u);
}

TEST_F(WalletTest, ReplacedCredentialsWithOneStampAreAllKept) {
  // Three LegalPersons with the same validFrom (a re-issue within the second) and two without one: every
  // replaced credential keeps a history file of its own.
  std::vector<std::string> same_stamp;
  for (const char* name : {"One", "Two", "Three"}) {
    // The same span with different names gives different tokens with one validFrom, so their
    // history names would clash.
    same_stamp.push_back(LegalPerson(span_, name));
  }
  for (const std::string& lp : same_stamp) {
    // An equal validFrom is enough to replace the held credential; only an earlier one is refused
    // as older.
    ASSERT_TRUE(Kept({{"lp.jwt", lp}}).at(0).stored);
  }
  std::vector<std::string> unstamped;
  for (const char* name : {"Four", "Five", "Six"}) {
    json::Value claims = testing::LegalPersonClaims(org_.Did(), name, span_);
    // Without validFrom a credential has no date to be refused by, so each of these replaces the
    // one before it, including the last of the stamped ones.
    claims.Erase("validFrom");
    unstamped.push_back(org_.Sign(claims));
  }
  for (const std::string& lp : unstamped) {
    ASSERT_TRUE(Kept({{"lp.jwt", lp}}).at(0).stored);
  }
  std::vector<std::string> history = test::DirNames(Folder() / "history");
  // Six credentials were stored in turn and the sixth is still the current one, so five files must
  // be in the history. Fewer would mean that one replaced file had overwritten another.
  ASSERT_EQ(history.size(), 5u);
  std::set<std::string> contents;
  for (const std::string& name : history) {
    contents.insert(dir_.Read("credentials/gaia-x/org.example/history/" + name));
  }
  EXPECT_EQ(contents, (std::set<std::string>{same_stamp[0] + "\n", same_stamp[1] + "\n", same_stamp[2] + "\n",
                                             unstamped[0] + "\n", unstamped[1] + "\n"}));
  // A missing validFrom is written as the zero time, year 1. The first such file takes the plain
  // name, and the next with the same stamp gets "-2" added.
  EXPECT_THAT(history, ::testing::Contains("legal-person-00010101T000000Z.jwt"));
  EXPECT_THAT(history, ::testing::Contains("legal-person-00010101T000000Z-2.jwt"));
}

TEST_F(WalletTest, TokensAreReplacedWholeSoACrashLeavesTheWalletOpenable) {
  const std::string first = LegalPerson(span_, "First");
  Kept({{"lp.jwt", first}});
  const fs::path file = Folder() / "legal-person.jwt";
  // Remembered before the second import, to compare once the token has been replaced.
  const ino_t before = InodeOf(file);
  // A run that died before its rename leaves a torn temporary file beside the token file.
  dir_.Write("credentials/gaia-x/org.example/.legal-person.jwt.123.tmp", first.substr(0, 20));
  // The torn file is neither read as a token nor reported in a way that keeps the wallet from
  // opening.
  ASSERT_TRUE(Open(root_, org_.Did()).has_value());

  const std::string second = LegalPerson({now_.Add(-std::chrono::hours(1)), span_.until}, "Second");
  ASSERT_TRUE(Kept({{"lp.jwt", second}}).at(0).stored);
  // The new token came in by a rename: the old file was never opened for writing.
  EXPECT_NE(InodeOf(file), before);
  EXPECT_EQ(dir_.Read("credentials/gaia-x/org.example/legal-person.jwt"), second + "\n");
  EXPECT_EQ(test::FileMode(file), 0600u);
  std::vector<std::string> names = test::DirNames(Folder());
  // The import leaves no temporary file of its own, and it does not remove the one a dead run
  // left.
  EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.ends_with(".tmp"); }), 1)
      << "only the dead run's temporary file";
}

TEST_F(WalletTest, ComplianceIsJudgedAgainstTheLegalPersonOfTheSameImport) {
  const std::string held = LegalPerson(span_, "Held Inc.");
  Kept({{"lp.jwt", held}});
  const std::string fresh = LegalPerson({now_.Add(-std::chrono::hours(1)), span_.until}, "Fresh Inc.");
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  // By name the Compliance credential comes first, ahead of the LegalPerson it vouches for. It is
  // stored all the same, so the judgement must use the LegalPerson of this import and not the held
  // one, which it does not cover.
  std::vector<Outcome> out = Kept({{"a-compliance.jwt", Compliance({fresh, lrn})}, {"b-lp.jwt", fresh}, {"c-lrn.jwt", lrn}});
  ASSERT_EQ(out.size(), 3u);
  for (const Outcome& o : out) {
    EXPECT_TRUE(o.stored) << o.source << ": " << o.note;
  }
  // Vouching for the held one only, once a fresh one is imported with it, does not do.
  const std::string stale = Compliance({held});
  const std::string freshest = LegalPerson({now_.Add(-std::chrono::minutes(1)), span_.until}, "Freshest Inc.");
  std::vector<Outcome> refused = Kept({{"a.jwt", stale}, {"b.jwt", freshest}});
  EXPECT_EQ(refused.at(0).note,
            "does not vouch for the holder's LegalPerson (differs from the one Compliance checked)");
  // No LegalPerson at all.
  test::TempDir other_root;
  // Uses a root with nothing in it, so there is no LegalPerson either in the wallet or in the
  // import.
  ImportResult none = gaiax::Import(other_root.Path(), {{"c.jwt", Compliance({lrn})}}, org_.Did(), docs_.AsResolver(), now_);
  EXPECT_EQ(none.outcomes.at(0).note, "no LegalPerson to tie this Compliance credential to; import them together");
  // An LRN the LegalPerson does not point to.
  json::Value claims = testing::LRNClaims(notary_.Did(), org_.Did(), span_);
  // Moves the registration number to an id that the LegalPerson does not refer to. The signature
  // is made afterwards and is valid, so the missing link is the only reason to refuse it.
  claims.Find("credentialSubject")->Set("id", json::Value::String("https://elsewhere/lrn.json#cs"));
  EXPECT_EQ(Kept({{"l.jwt", notary_.Sign(claims)}}, org_.Did()).at(0).note,
            "the holder's LegalPerson points to a different registration number");
}

TEST_F(WalletTest, OnlyALegalPersonThatPassesItsChecksDecidesWhatElseIsAccepted) {
  // Held: a LegalPerson that points to the organisation's own registration number.
  const std::string held = LegalPerson(span_);
  // This is the LegalPerson that the three bad candidates below must not displace.
  Kept({{"lp.jwt", held}});
  // Another registration number, validly signed by the Notary, and LegalPersons that point to it.
  const std::string foreign_id = "https://elsewhere.example/lrn.json#cs";
  json::Value foreign_lrn = testing::LRNClaims(notary_.Did(), org_.Did(), span_);
  foreign_lrn.Find("credentialSubject")->Set("id", json::Value::String(foreign_id));
  // Builds a LegalPerson whose registration number is the foreign one. The signer and the span are
  // parameters, so that each case can fail for one reason of its own.
  auto pointing_elsewhere = [&](const testing::Issuer& signer, const testing::Span& span) {
    json::Value claims = testing::LegalPersonClaims(org_.Did(), "Org Inc.", span);
    claims.Find("credentialSubject")->Set("gx:registrationNumber",
                                          json::Value::MakeObject({{"id", json::Value::String(foreign_id)}}));
    return signer.Sign(claims);
  };
  const testing::Issuer impostor(org_.Did());  // a key the organisation does not publish
  const testing::Span fresh{now_.Add(-std::chrono::hours(1)), span_.until};
  const testing::Span expired{now_.Add(-std::chrono::hours(24 * 100)), now_.Add(-std::chrono::hours(1))};
  const testing::Span older{now_.Add(-std::chrono::hours(48)), span_.until};
  const struct {
    std::string_view name;
    std::string person;
    std::string_view person_note;
  } kCases[] = {
      {"forged", pointing_elsewhere(impostor, fresh), "signature: signature does not verify"},
      {"expired", pointing_elsewhere(org_, expired), "expired "},
      {"older than the held one", pointing_elsewhere(org_, older), "older than the one held ("},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The LegalPerson is refused, and the number that only it points to must be refused along with
    // it. The note on the number shows that it was measured against the held LegalPerson.
    std::vector<Outcome> out = Kept({{"a-lp.jwt", c.person}, {"b-lrn.jwt", notary_.Sign(foreign_lrn)}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].stored);
    EXPECT_THAT(out[0].note, StartsWith(c.person_note));
    EXPECT_FALSE(out[1].stored);
    EXPECT_EQ(out[1].note, "the holder's LegalPerson points to a different registration number");
  }
  // None of the three rounds may have left a registration number in the wallet.
  EXPECT_EQ(Open(root_, org_.Did())->creds.count(Kind::kLRN), 0u);
  // The same LegalPerson, genuine and current, takes the held one's place and ties the number to it.
  std::vector<Outcome> out = Kept({{"a-lp.jwt", pointing_elsewhere(org_, fresh)}, {"b-lrn.jwt", notary_.Sign(foreign_lrn)}});
  EXPECT_TRUE(out.at(0).stored) << out.at(0).note;
  EXPECT_TRUE(out.at(1).stored) << out.at(1).note;
}

TEST_F(WalletTest, EachIssuerIsAskedOncePerImport) {
  std::map<std::string, std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    // Twenty different tokens by one issuer, all needing the same document. Without remembering it
    // the import would ask twenty times.
    tokens[text::Sprintf("lp-%02d.jwt", i)] = LegalPerson(span_, text::Sprintf("Org %d", i));
  }
  tokens["lrn.jwt"] = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  // Its document is never published, so looking it up fails. Two tokens come from it to show that
  // a failed answer is remembered as well.
  const testing::Issuer stranger("did:web:unknown.example");
  for (std::string_view name : {"stranger-1.jwt", "stranger-2.jwt"}) {
    tokens[std::string(name)] = stranger.Sign(testing::MembershipClaims(stranger.Did(), org_.Did(), span_));
  }
  ImportResult r = Import(tokens, org_.Did());
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(*docs_.calls, 3);  // the organisation, the Notary and the issuer nobody knows, once each
  // Every token has an outcome, including those whose issuer could not be resolved.
  ASSERT_EQ(r.outcomes.size(), tokens.size());
  EXPECT_THAT(r.outcomes.back().note, StartsWith("signature: resolve issuer: "));
}

TEST_F(WalletTest, AnImportWhoseTimeRanOutAsksNoMoreIssuers) {
  const std::string lp = LegalPerson(span_);
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  std::stop_source stop;
  int asked = 0;
  // The Notary's document is the last one there is time for: the import ends while it is fetched.
  const Resolver resolve = [&](std::string_view did) -> errors::Result<json::Value> {
    ++asked;
    if (did == notary_.Did()) {
      // The stop is asked for while the document is being fetched, and the document is still
      // handed back. An import that looked at the stop only at its start would go on to ask the
      // other issuers.
      stop.request_stop();
    }
    return docs_.documents.at(std::string(did));
  };
  const std::string terms = org_.Sign(testing::TermsClaims(org_.Did(), span_));
  const std::string member = registry_.Sign(testing::MembershipClaims(registry_.Did(), org_.Did(), span_));
  // The a- prefix puts the registration number first in name order, so the Notary is the first
  // issuer to be asked.
  ImportResult r = gaiax::Import(root_, {{"a-lrn.jwt", lrn}, {"b-lp.jwt", lp}, {"c-member.jwt", member},
                                         {"d-terms.jwt", terms}},
                                 org_.Did(), resolve, now_, Context{.stop = stop.get_token()});
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(r.outcomes.size(), 4u);
  for (const Outcome& o : r.outcomes) {
    SCOPED_TRACE(o.source);
    const bool notary = o.source == "a-lrn.jwt";
    EXPECT_EQ(o.unchecked, !notary);
    // None of the unchecked tokens may be stored. For the Notary's token, the one whose issuer
    // answered, the test leaves open whether it is kept.
    EXPECT_FALSE(o.stored && !notary);
    if (!notary) {
      EXPECT_EQ(o.note, "not checked: the import ran out of time before its issuer was asked");
    }
  }
  EXPECT_FALSE(fs::exists(Folder() / "legal-person.jwt"));
  EXPECT_FALSE(fs::exists(Folder() / "membership.jwt"));
}

TEST_F(WalletTest, EachTokenIsCheckedAgainWithTheKeyKeptAtItsImport) {
  const std::string lp = LegalPerson(span_, "Widgets Ltd.");
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  Kept({{"lp.jwt", lp}, {"lrn.jwt", lrn}, {"compliance.jwt", Compliance({lrn, lp})}});
  auto wallet_json = json::Parse(dir_.Read("credentials/gaia-x/org.example/wallet.json")).value();
  // The keys are held per file name, so each stored token has the key its issuer had at the import
  // and can be checked later without asking the issuer again.
  const json::Value* keys = wallet_json.Find("keys");
  ASSERT_NE(keys, nullptr);
  EXPECT_TRUE(Equal(*keys->Find("legal-person.jwt"), *FindJWK(org_.Document(), org_.Did(), org_.Did() + "#gx")));
  EXPECT_NE(keys->Find("compliance.jwt"), nullptr);

  auto held = Open(root_, org_.Did());
  ASSERT_TRUE(held.has_value());
  for (Kind kind : {Kind::kLRN, Kind::kLegalPerson, Kind::kCompliance}) {
    EXPECT_EQ(held->Check(kind).state, TokenCheck::State::kHolds) << String(kind);
  }
  // No terms are held, and asking for a kind that is absent gives unchecked rather than broken.
  EXPECT_EQ(held->Check(Kind::kTerms).state, TokenCheck::State::kUnchecked);

  // The payload edited, the signature left: it does not hold, and the Compliance credential no longer
  // vouches for it.
  std::string edited = lp;
  // The payload lies between the first and the last dot. For "aaa.bbb.ccc" start is 4 and rfind
  // gives 7, so three characters are taken.
  const std::size_t start = lp.find('.') + 1;
  const std::string payload = DecodeSegment(lp.substr(start, lp.rfind('.') - start)).value();
  std::string changed = payload;
  // Changes one letter and keeps the length, so the payload is still sound JSON and the token
  // still parses. Only the signature can show the edit.
  changed.replace(changed.find("Widgets"), 7, "Vidgets");
  // Encoded in the URL alphabet without padding, as a compact JWT needs; any other form could make
  // the token unreadable and so test something else.
  edited.replace(start, lp.rfind('.') - start, text::Base64Encode(changed, text::Base64::kRawUrl));
  dir_.Write("credentials/gaia-x/org.example/legal-person.jwt", edited + "\n");
  auto after = Open(root_, org_.Did());
  ASSERT_TRUE(after.has_value());
  const TokenCheck check = after->Check(Kind::kLegalPerson);
  EXPECT_EQ(check.state, TokenCheck::State::kBroken);
  EXPECT_EQ(check.Mark(), "signature does not hold");
  EXPECT_THAT(check.problem, StartsWith((Folder() / "legal-person.jwt").native() + ": the signature does not hold"));
  // Each token is checked by itself with its own key, so a broken LegalPerson does not make the
  // registration number broken.
  EXPECT_EQ(after->Check(Kind::kLRN).state, TokenCheck::State::kHolds);

  // A token another issuer signed put in its place does not hold with the kept key either.
  dir_.Write("credentials/gaia-x/org.example/legal-person.jwt",
             other_.Sign(testing::LegalPersonClaims(org_.Did(), "Widgets Ltd.", span_)));
  EXPECT_EQ(Open(root_, org_.Did())->Check(Kind::kLegalPerson).state, TokenCheck::State::kBroken);

  // A wallet.json that kept no keys (an older release's) checks nothing: every token is unchecked.
  dir_.Write("credentials/gaia-x/org.example/wallet.json", R"({"holder":"did:web:org.example"})");
  auto old = Open(root_, org_.Did());
  // Missing keys are not counted as damage to the wallet; they show only in the check of each
  // token.
  EXPECT_THAT(old->problems, IsEmpty());
  EXPECT_EQ(old->Check(Kind::kLRN).state, TokenCheck::State::kUnchecked);
  EXPECT_EQ(old->Check(Kind::kLRN).Mark(), "signature not checked");
  EXPECT_THAT(old->Check(Kind::kLRN).problem, HasSubstr("no issuer key was kept at its import"));

  // An edited held LegalPerson judges nothing: a registration number tied only to it is refused.
  Kept({{"lp.jwt", lp}}, org_.Did());
  dir_.Write("credentials/gaia-x/org.example/legal-person.jwt", edited + "\n");
  // Another span makes this a different token from the one already held, so it cannot be answered
  // with "already held" and must be judged on its tie to a LegalPerson.
  const std::string lrn2 = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), testing::ValidFor(91)));
  ImportResult r = Import({{"lrn.jwt", lrn2}}, org_.Did());
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0].note, "no LegalPerson to tie this registration number to; import them together");
}

TEST_F(WalletTest, ACredentialThatIsNotValidNowVouchesForNothing) {
  const text::Time later = now_.Add(std::chrono::hours(24 * 5));  // the clock five days on
  // Two days long, against 90 for the others: five days on, a credential with this span has run
  // out while those with the usual span have not.
  const testing::Span short_span = testing::ValidFor(2);
  const std::string lp = LegalPerson(span_);
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  const std::string terms = org_.Sign(testing::TermsClaims(org_.Did(), span_));
  // The order matters further down, where element 1 is replaced as the LegalPerson.
  std::vector<Credential> vouched = {Parse(lrn).value(), Parse(lp).value(), Parse(terms).value()};
  const std::string compliance =
      compliance_.Sign(testing::ComplianceClaims(compliance_.Did(), org_.Did(), short_span, vouched));
  Kept({{"lp.jwt", lp}, {"lrn.jwt", lrn}, {"terms.jwt", terms}, {"compliance.jwt", compliance}});
  auto w = Open(root_, org_.Did());
  ASSERT_TRUE(w.has_value());
  for (const Coverage& c : w->Vouching(now_)) {
    EXPECT_TRUE(c.covered) << String(c.kind) << ": " << c.reason;
  }
  // The three credentials are still valid by themselves on that day. What they lose is the
  // credential that vouches for them, so the reason gives its expiry date.
  const std::string expired = "not vouched for: Compliance expired " + DateText(short_span.until);
  const std::vector<Coverage> lines = w->Vouching(later);
  ASSERT_EQ(lines.size(), 3u);
  // Each kind still has its line, with the reason it is not covered, instead of dropping out of
  // the answer.
  for (const Coverage& c : lines) {
    EXPECT_FALSE(c.covered) << String(c.kind);
    EXPECT_EQ(c.reason, expired);
  }

  // A LegalPerson that expires first is vouched for no longer, the others still are.
  const std::string short_lp = LegalPerson(short_span);
  vouched[1] = Parse(short_lp).value();
  // Both are brought in together because the new Compliance credential covers the new LegalPerson
  // and not the held one. It runs for 91 days, so that it outlasts the LegalPerson this time.
  Kept({{"lp.jwt", short_lp},
        {"compliance.jwt", compliance_.Sign(testing::ComplianceClaims(compliance_.Did(), org_.Did(),
                                                                      testing::ValidFor(91), vouched))}},
       org_.Did());
  auto renewed = Open(root_, org_.Did());
  ASSERT_TRUE(renewed.has_value());
  ASSERT_EQ(renewed->Vouching(later).size(), 3u);
  EXPECT_TRUE(renewed->Vouching(later)[0].covered);
  EXPECT_FALSE(renewed->Vouching(later)[1].covered);
  // When a credential has itself run out, that is the reason given, without the "not vouched for"
  // wording used for a lapsed Compliance credential.
  EXPECT_EQ(renewed->Vouching(later)[1].reason, "expired " + DateText(short_span.until));
  EXPECT_TRUE(renewed->Vouching(later)[2].covered);
}

TEST_F(WalletTest, AWalletJsonThatIsDamagedIsSaidSoAndTheFolderListedAllTheSame) {
  const std::string lp = LegalPerson(span_);
  Kept({{"lp.jwt", lp}});
  const std::string path = (Folder() / "wallet.json").native();
  const struct {
    std::string content;
    // Only the start is compared, since a message may go on with details from the JSON parser.
    std::string problem;  // the start of it
    // The same organisation in all five cases, although only the last file names it. A bad
    // wallet.json must not take the wallet away from its holder.
    std::string holder;   // as listed
  } kCases[] = {
      {"garbage", path + ": not a JSON object (", org_.Did()},
      {"[]", path + ": not a JSON object", org_.Did()},
      {R"({"holder":"did:web:.."})", path + ": \"did:web:..\" cannot name a wallet or key folder", org_.Did()},
      {R"({"holder":"did:web:other.example"})",
       path + ": names the holder did:web:other.example, whose wallet is " + (root_ / "other.example").native() +
           ", not this folder",
       org_.Did()},
      {R"({"holder":"did:web:org.example","keys":[]})", path + ": \"keys\" is not an object", org_.Did()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    // Only wallet.json is overwritten, so the token beside it stays good and has to be listed.
    dir_.Write("credentials/gaia-x/org.example/wallet.json", c.content);
    auto listed = List(root_);
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    ASSERT_EQ(listed->size(), 1u);
    const Wallet& w = listed->front();
    EXPECT_EQ(w.holder, c.holder);
    EXPECT_EQ(w.dir, Folder());
    ASSERT_EQ(w.problems.size(), 1u);
    EXPECT_THAT(w.problems[0], StartsWith(c.problem));
    EXPECT_EQ(w.creds.size(), 1u);
    // None of these files gives a usable key, so the token cannot be checked. That is reported as
    // unchecked and not as a broken signature.
    EXPECT_EQ(w.Check(Kind::kLegalPerson).state, TokenCheck::State::kUnchecked);
    EXPECT_THAT(Open(root_, org_.Did())->problems.size(), 1u);
  }
  // An import repairs it.
  Kept({{"lp.jwt", LegalPerson(testing::ValidFor(91))}}, org_.Did());
  // The import brought a token with another span, so it was stored and wallet.json was written
  // anew with its key. That clears the problem and makes the check possible again.
  auto repaired = List(root_);
  EXPECT_THAT(repaired->front().problems, IsEmpty());
  EXPECT_EQ(repaired->front().Check(Kind::kLegalPerson).state, TokenCheck::State::kHolds);
}

TEST_F(WalletTest, TwoHoldersThatAnEarlierReleaseMixedUpHaveAWalletEach) {
  // Under the old scheme both DIDs gave host.example_a_b. They are separate issuers with separate
  // keys, so mixing their wallets up would show in the tokens.
  const testing::Issuer a("did:web:host.example:a_b");
  const testing::Issuer b("did:web:host.example:a:b");
  docs_.documents[a.Did()] = a.Document();
  docs_.documents[b.Did()] = b.Document();
  Kept({{"a.jwt", a.Sign(testing::LegalPersonClaims(a.Did(), "A Ltd.", span_))}});
  Kept({{"b.jwt", b.Sign(testing::LegalPersonClaims(b.Did(), "B Ltd.", span_))}});
  auto wallet_a = Open(root_, a.Did());
  auto wallet_b = Open(root_, b.Did());
  ASSERT_TRUE(wallet_a && wallet_b);
  EXPECT_NE(wallet_a->dir, wallet_b->dir);
  EXPECT_EQ(wallet_a->creds.at(Kind::kLegalPerson).Str("schema:name"), "A Ltd.");
  EXPECT_EQ(wallet_b->creds.at(Kind::kLegalPerson).Str("schema:name"), "B Ltd.");
  // If the second import had landed in the first wallet, the first LegalPerson would have been
  // replaced and moved to a history folder.
  EXPECT_FALSE(fs::exists(wallet_a->dir / "history"));
  EXPECT_EQ(List(root_)->size(), 2u);
}

TEST_F(WalletTest, AWalletOfAnEarlierReleaseIsFoundAndMovedToItsNewName) {
  // org's wallet as an earlier release wrote it, under the name it gave: listed where it is, moved when
  // the wallet is opened, and used.
  const testing::Issuer port("did:web:org.example%3A8443");
  docs_.documents[port.Did()] = port.Document();
  const std::string lp = port.Sign(testing::LegalPersonClaims(port.Did(), "Port Ltd.", span_));
  Kept({{"lp.jwt", lp}});
  const fs::path now_name = root_ / "org.example+8443";
  const fs::path old_name = root_ / "org.example-8443";
  // Makes an old wallet by renaming a new one: the port colon is '+' in today's name and was '-'
  // in the earlier one.
  fs::rename(now_name, old_name);
  auto listed = List(root_);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().holder, port.Did());
  EXPECT_EQ(listed->front().dir, old_name);
  EXPECT_THAT(listed->front().problems, IsEmpty());
  EXPECT_TRUE(fs::exists(old_name)) << "a listing moves nothing";

  auto opened = Open(root_, port.Did());
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // Opening does the move, so the returned dir is already the new name and later writes go there.
  EXPECT_EQ(opened->dir, now_name);
  EXPECT_EQ(opened->creds.at(Kind::kLegalPerson).raw, lp);
  // The kept key moved along with wallet.json, so the token can still be checked after the move.
  EXPECT_EQ(opened->Check(Kind::kLegalPerson).state, TokenCheck::State::kHolds);
  EXPECT_FALSE(fs::exists(old_name));

  // An earlier folder under a name that is now another holder's moves to its own holder's name first:
  // "host_a_b" was did:web:host:a_b's, and is did:web:host:a:b's now.
  const testing::Issuer a("did:web:host:a_b");
  const testing::Issuer b("did:web:host:a:b");
  docs_.documents[a.Did()] = a.Document();
  docs_.documents[b.Did()] = b.Document();
  const std::string a_lp = a.Sign(testing::LegalPersonClaims(a.Did(), "A Ltd.", span_));
  Kept({{"a.jwt", a_lp}});
  // Puts a's wallet under the name that today belongs to b. An import for b that took this folder
  // as it stands would mix b's credentials with a's.
  fs::rename(root_ / FolderName(a.Did()).value(), root_ / "host_a_b");
  // The key folder has the same name as the wallet folder and lies in a tree beside it. If only
  // the wallet moved, a's key would be left under b's name.
  dir_.Write("keys/gaia-x/host_a_b/gx-key.pem", "a's #gx key");
  Kept({{"b.jwt", b.Sign(testing::LegalPersonClaims(b.Did(), "B Ltd.", span_))}});
  EXPECT_EQ(Open(root_, a.Did())->creds.at(Kind::kLegalPerson).raw, a_lp);
  // The '_' in the DID is encoded as ~5f today, which keeps it apart from the '_' that stands for
  // ':'.
  EXPECT_EQ(Open(root_, a.Did())->dir, root_ / "host_a~5fb");
  EXPECT_EQ(Open(root_, b.Did())->creds.at(Kind::kLegalPerson).Str("schema:name"), "B Ltd.");
  EXPECT_EQ(dir_.Read("keys/gaia-x/host_a~5fb/gx-key.pem"), "a's #gx key");
  EXPECT_FALSE(fs::exists(dir_.Path() / "keys/gaia-x/host_a_b"));
}

TEST_F(WalletTest, OneMembershipPerRegistry) {
  const testing::Issuer second("did:web:second-registry.example");
  docs_.documents[second.Did()] = second.Document();
  const std::string first = registry_.Sign(testing::MembershipClaims(registry_.Did(), org_.Did(), span_));
  Kept({{"first.jwt", first}});
  // Starts an hour ago and so later than the usual span, which lets the renewed membership replace
  // the older one of the same registry.
  const testing::Span later{now_.Add(-std::chrono::hours(1)), span_.until};
  const std::string other = second.Sign(testing::MembershipClaims(second.Did(), org_.Did(), span_));
  std::vector<Outcome> beside = Kept({{"second.jwt", other}});
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_TRUE(beside[0].stored);
  EXPECT_EQ(beside[0].note, "");  // it replaces nothing
  // Comes from the second registry and must replace only that registry's membership. The first
  // registry's token is compared with the original further down.
  const std::string renewed = second.Sign(testing::MembershipClaims(second.Did(), org_.Did(), later));
  std::vector<Outcome> replaced = Kept({{"renewed.jwt", renewed}});
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_TRUE(replaced[0].stored);
  EXPECT_EQ(replaced[0].note, "replaces the one from " + DateText(span_.from));

  auto w = Open(root_, org_.Did());
  ASSERT_TRUE(w.has_value());
  ASSERT_NE(w->Membership(registry_.Did()), nullptr);
  EXPECT_EQ(w->Membership(registry_.Did())->raw, first);
  ASSERT_NE(w->Membership(second.Did()), nullptr);
  EXPECT_EQ(w->Membership(second.Did())->raw, renewed);
  EXPECT_EQ(w->Held().size(), 2u);
  // The first registry's membership keeps the plain name membership.jwt; one from a further
  // registry has the registry's name added, so the two never share a file.
  const std::string file = "membership-second-registry.example.jwt";
  EXPECT_EQ(dir_.Read("credentials/gaia-x/org.example/membership.jwt"), first + "\n");
  EXPECT_EQ(dir_.Read("credentials/gaia-x/org.example/" + file), renewed + "\n");
  // Checked by file name, since a kind alone cannot tell two memberships apart.
  EXPECT_EQ(w->CheckFile(file).state, TokenCheck::State::kHolds);
  EXPECT_EQ(w->Check(Kind::kMembership).state, TokenCheck::State::kHolds);
  EXPECT_THAT(test::DirNames(Folder() / "history"), ElementsAre(StartsWith("membership-")));
  // The list has the one kept beside membership.jwt and not both, while Held above counts two.
  EXPECT_EQ(List(root_)->front().memberships.size(), 1u);
}

TEST_F(WalletTest, WhatAnImportIsToKeepIsScreenedBeforeAnyIssuerIsAsked) {
  const std::string member = registry_.Sign(testing::MembershipClaims(registry_.Did(), org_.Did(), span_));
  const std::string lp = LegalPerson(span_);
  const struct {
    std::string_view name;
    ImportOptions options;
    std::string token;
    std::string want;
  } kCases[] = {
      {"another kind", {.only = Kind::kMembership}, lp, "not a GC Membership credential (LegalPerson)"},
      {"another issuer", {.only = Kind::kMembership, .issuer = "did:web:asked.example"}, member,
       "issued by " + registry_.Did() + ", not by did:web:asked.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the whole test, so each case compares it with its own starting
    // value.
    const int calls = *docs_.calls;
    ImportResult r = gaiax::Import(root_, {{"m.jwt", c.token}}, org_.Did(), docs_.AsResolver(), now_, {}, c.options);
    ASSERT_FALSE(r.error.has_value()) << r.error->Text();
    ASSERT_EQ(r.outcomes.size(), 1u);
    EXPECT_FALSE(r.outcomes[0].stored);
    EXPECT_EQ(r.outcomes[0].note, c.want);
    EXPECT_EQ(*docs_.calls, calls);
    // Nothing was accepted, so not even the holder's folder may have been made.
    EXPECT_FALSE(fs::exists(Folder()));
  }
}

// A claim is kept whole or not at all: the held one stays as it was unless the new one checks together.
TEST_F(WalletTest, AWholeClaimIsKeptWholeOrNotAtAll) {
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  const std::string lp = LegalPerson(span_);
  const std::string terms = org_.Sign(testing::TermsClaims(org_.Did(), span_));
  // The tokens go by the names of the parts of a claim. In a whole claim the name says what is
  // expected there, as the case with a LegalPerson under compliance.jwt shows below.
  const std::map<std::string, std::string> held = {{"lrn.jwt", lrn},
                                                   {"legal-person.jwt", lp},
                                                   {"terms-and-conditions.jwt", terms},
                                                   {"compliance.jwt", Compliance({lrn, lp, terms})}};
  ImportResult first = gaiax::Import(root_, held, org_.Did(), docs_.AsResolver(), now_, {}, {.whole_claim = true});
  ASSERT_FALSE(first.error.has_value());
  EXPECT_EQ(first.claim_problem, "");
  EXPECT_TRUE(std::ranges::all_of(first.outcomes, &Outcome::stored));
  EXPECT_EQ(Open(root_, org_.Did())->ClaimProblem(now_), "");
  // Takes each file below the folder with its content, including wallet.json and any history. A
  // refused renewal must change none of this, so a stray history copy or a new "updated" time
  // would be noticed.
  const std::map<std::string, std::string> files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Folder())) {
      if (e.is_regular_file()) {
        out[e.path().native()] = dir_.Read(fs::relative(e.path(), dir_.Path()).native());
      }
    }
    return out;
  }();

  const testing::Span later{now_.Add(-std::chrono::hours(1)), span_.until};
  const std::string new_lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), later));
  const std::string new_lp = org_.Sign(testing::LegalPersonClaims(org_.Did(), "Org Renamed Inc.", later));
  const std::string new_terms = org_.Sign(testing::TermsClaims(org_.Did(), later));
  // The other three parts are good in each renewal, and only the Compliance credential varies, so
  // that a refusal can be traced to it.
  auto renewal = [&](std::string compliance) {
    return std::map<std::string, std::string>{{"lrn.jwt", new_lrn},
                                              {"legal-person.jwt", new_lp},
                                              {"terms-and-conditions.jwt", new_terms},
                                              {"compliance.jwt", std::move(compliance)}};
  };
  const struct {
    std::string_view name;
    std::map<std::string, std::string> tokens;
    std::string refused_source;  // the part refused on its own; empty when the claim as a whole is
    std::string note;            // its note, or the claim's problem
  } kCases[] = {
      {"Compliance vouches for the old LegalPerson", renewal(Compliance({new_lrn, lp, new_terms})), "compliance.jwt",
       "does not vouch for the holder's LegalPerson (differs from the one Compliance checked)"},
      {"Compliance answers with the LegalPerson", renewal(new_lp), "compliance.jwt",
       "a LegalPerson credential came in its place"},
      {"the LRN is of another registration number",
       renewal(Compliance({notary_.Sign(testing::LRNClaims(notary_.Did(), other_.Did(), later)), new_lp, new_terms})),
       "", "LRN not listed in the Compliance credential"},
      {"the LRN is no credential", [&] {
         // Starts from a renewal that would be accepted and spoils a single part. The text has one
         // dot and so two parts, where a compact token needs three.
         auto t = renewal(Compliance({new_lrn, new_lp, new_terms}));
         t["lrn.jwt"] = "half.token";
         return t;
       }(),
       "lrn.jwt", "not a credential: not a compact JWT (2 parts)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImportResult r = gaiax::Import(root_, c.tokens, org_.Did(), docs_.AsResolver(), now_, {}, {.whole_claim = true});
    ASSERT_FALSE(r.error.has_value()) << r.error->Text();
    for (const Outcome& o : r.outcomes) {
      // Parts that are good by themselves must not be stored either. They get a common note, and
      // only the part at fault has a note of its own.
      SCOPED_TRACE(o.source);
      EXPECT_FALSE(o.stored);
      if (o.source == c.refused_source) {
        EXPECT_EQ(o.note, c.note);
      } else {
        EXPECT_EQ(o.note, kNotKeptWithClaim);
      }
    }
    // The problem is set only when each part passes alone and the claim fails as a whole, as with
    // the registration number that Compliance does not list. Otherwise it stays empty and the
    // refused part's note says why.
    EXPECT_EQ(r.claim_problem, c.refused_source.empty() ? c.note : "");
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(Folder())) {
      if (e.is_regular_file()) {
        after[e.path().native()] = dir_.Read(fs::relative(e.path(), dir_.Path()).native());
      }
    }
    EXPECT_EQ(after, files);
  }
  // The renewal that checks together replaces the whole claim.
  ImportResult good = gaiax::Import(root_, renewal(Compliance({new_lrn, new_lp, new_terms})), org_.Did(),
                                    docs_.AsResolver(), now_, {}, {.whole_claim = true});
  // Uses the same three new parts as the refused cases, which shows that they were turned away for
  // the company they came in and not for themselves.
  EXPECT_TRUE(std::ranges::all_of(good.outcomes, &Outcome::stored));
  EXPECT_EQ(Open(root_, org_.Did())->creds.at(Kind::kLegalPerson).raw, new_lp);
  EXPECT_EQ(Open(root_, org_.Did())->ClaimProblem(now_), "");
}

TEST_F(WalletTest, ClaimProblemSaysWhatTheClaimLacks) {
  const std::string lrn = notary_.Sign(testing::LRNClaims(notary_.Did(), org_.Did(), span_));
  const std::string lp = LegalPerson(span_);
  const std::string terms = org_.Sign(testing::TermsClaims(org_.Did(), span_));
  // An empty wallet lacks every part, and the registration number is the one reported.
  EXPECT_EQ(Open(root_, org_.Did())->ClaimProblem(now_), "no LRN credential");
  // The Compliance credential vouches for a registration number that is not in the wallet. It is
  // stored even so when the import is not for a whole claim, and ClaimProblem names the gap.
  Kept({{"lp.jwt", lp}, {"terms.jwt", terms}, {"compliance.jwt", Compliance({lrn, lp, terms})}});
  EXPECT_EQ(Open(root_, org_.Did())->ClaimProblem(now_), "no LRN credential");
  Kept({{"lrn.jwt", lrn}}, org_.Did());
  EXPECT_EQ(Open(root_, org_.Did())->ClaimProblem(now_), "");
  // One hour after the common end, all four credentials have run out. The message names the first
  // one affected and gives the expired Compliance credential as the reason.
  EXPECT_EQ(Open(root_, org_.Did())->ClaimProblem(span_.until.Add(std::chrono::hours(1))),
            "LRN not vouched for: Compliance expired " + DateText(span_.until));
}

TEST_F(WalletTest, RootIsInTheHomeDirectory) {
  // Points the home directory at the temporary one, so the expected path is that folder with
  // credentials/gaia-x below it, the same path the fixture builds by hand.
  test::ScopedEnv home("QUORVANE_HOME", dir_.Path().c_str());
  EXPECT_EQ(Root(), root_);
}

}  // namespace
}  // namespace quorvane::gaiax
