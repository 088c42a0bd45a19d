// What an organisation that hosts its own did:web documents puts on its web server, and where. Every command
// that tells the user what to deploy (a self-managed set-up, a profile added to it, a key rotation, --push)
// prints this one list, so the files and their addresses are named alike everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::setup {

// DeployedFile is one file of the home and the address it must answer at.
struct DeployedFile {
  std::filesystem::path local;
  std::string url;
};

// DeployedFiles lists what publishes `document`, the home's DID document of `did`: the document itself at
// the DID's address (https://host/.well-known/did.json, or the path's did.json), then beside it, each at that
// address followed by its own suffix, the sidecar (did.json.vrfy) and the history (did.json.vrfy.log) of those
// that exist. Empty when the DID names no web address.
std::vector<DeployedFile> DeployedFiles(std::string_view did, const std::filesystem::path& document);

// DeployList gives the files as lines, each `indent`, the local path, an arrow and the address, the arrows
// aligned; outside text is shown safe. Empty for no files.
std::string DeployList(const std::vector<DeployedFile>& files, std::string_view indent);

}  // namespace quorvane::setup
