/*
 * Pins the recorded names with tables of inputs and expected results, including the odd shapes
 * where a fallback applies. Each row is independent and needs no files, since the functions work
 * on text alone.
 */
#include "internal/signer/names.h"

#include <gtest/gtest.h>

namespace quorvane::signer {
namespace {

// "ends-in-a-point." has the extension ".", which the table lacks, while "README" has none at all;
// both end at the default by different branches.
TEST(DetectMIMETest, FollowsTheExtension) {
  const struct {
    std::string_view name;
    std::string_view want;
  } kCases[] = {
      {"report.PDF", "application/pdf"},
      {"report.pdf", "application/pdf"},
      {"archive.tar.gz", "application/gzip"},
      {"photo.JPEG", "image/jpeg"},
      {"page.shtml", "text/html"},
      {"notes.txt", "text/plain"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"clip.webm", "audio/webm"},
      {"README", "application/octet-stream"},
      {"ends-in-a-point.", "application/octet-stream"},
      {"dir.d\\file", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"unknown.xyz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row, with the
    // trace naming it.
    EXPECT_EQ(DetectMIME(c.name), c.want);
  }
}

// Backslashes separate elements as well, whatever the platform. The overrides "..", "x/." and
// "///" leave no usable element, so the path's own name is expected.
TEST(RecordedNameTest, KeepsOnlyTheFinalElement) {
  const struct {
    std::string_view path;
    std::string_view override_name;
    std::string_view want;
  } kCases[] = {
      {"/srv/in/a.pdf", "", "a.pdf"},
      {"/srv/in/a.pdf", "Invoice 7.pdf", "Invoice 7.pdf"},
      {"/srv/in/a.pdf", "C:\\Users\\me\\b.docx", "b.docx"},
      {"/srv/in/a.pdf", "../../etc/passwd", "passwd"},
      {"/srv/in/a.pdf", "dir/sub/", "sub"},
      {"/srv/in/a.pdf", "..", "a.pdf"},
      {"/srv/in/a.pdf", "x/.", "a.pdf"},
      {"/srv/in/a.pdf", "///", "a.pdf"},
      {"rel\\win\\c.txt", "", "c.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " | " + std::string(c.override_name));
    EXPECT_EQ(RecordedName(c.path, c.override_name), c.want);
  }
}

TEST(TSADIDTest, CutsAtTheFirstHash) {
  EXPECT_EQ(TSADID("did:web:tsa.example#key-1"), "did:web:tsa.example");
  // A second "#" tells a cut at the first one from a cut at the last, which would leave "#a"
  // behind.
  EXPECT_EQ(TSADID("did:web:tsa.example#a#b"), "did:web:tsa.example");
  EXPECT_EQ(TSADID("did:web:tsa.example"), "did:web:tsa.example");
}

}  // namespace
}  // namespace quorvane::signer
