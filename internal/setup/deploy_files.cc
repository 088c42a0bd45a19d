/*
 * Pairs the files that publish a DID document with their web addresses, then lays the pairs out as
 * aligned text. DeployList prints them in the order DeployedFiles added them, document first.
 */
#include "internal/setup/deploy_files.h"

#include <algorithm>

#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/files.h"
#include "platform/text/cells.h"

namespace quorvane::setup {

std::vector<DeployedFile> DeployedFiles(std::string_view did, const std::filesystem::path& document) {
  auto url = didcore::DIDToURL(did);
  if (!url) {
    return {};
  }
  // The document is listed without checking that it exists; only the files beside it are checked.
  std::vector<DeployedFile> files = {{document, *url}};
  const std::string sidecar_suffix(vrfy::kSidecarSuffix);
  for (const std::string& suffix : {sidecar_suffix, sidecar_suffix + ".log"}) {
    std::filesystem::path local = document;
    // Appends to the file name itself, giving did.json.vrfy, where "/=" would name a child.
    local += suffix;
    if (files::Exists(local)) {
      files.push_back({std::move(local), *url + suffix});
    }
  }
  return files;
}

std::string DeployList(const std::vector<DeployedFile>& files, std::string_view indent) {
  std::vector<std::string> shown;
  int width = 0;
  for (const DeployedFile& file : files) {
    shown.push_back(console::Sprintf("%s", file.local));
    // Measured in screen cells on the text already made safe, since bytes would misalign non-ASCII
    // paths.
    width = std::max(width, text::CellWidth(shown.back()));
  }
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += std::string(indent) + shown[i] +
           std::string(static_cast<std::size_t>(width - text::CellWidth(shown[i])), ' ') +
           console::Sprintf("  →  %s\n", files[i].url);
  }
  return out;
}

}  // namespace quorvane::setup
