// What one run of the check has read and worked out, kept for the rest of the run: an organisation's
// departments share its did.json and its published document, which the check would otherwise read and parse
// again for every profile, and search from the front for each key.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/errors/errors.h"
#include "platform/json/value.h"

namespace quorvane::check {

// MethodIndex finds a document's methods by key id as FindMethod does (the first object of
// "verificationMethod" whose text "id" ends with "#" + the key id), without a walk of the list each time. It
// refers to the document, which must outlive it and stay as it is.
class MethodIndex {
 public:
  explicit MethodIndex(const json::Value& document);
  const json::Value* Find(std::string_view key_id) const;

 private:
  const json::Value* methods_ = nullptr;             // the "verificationMethod" list, when it is one
  std::unordered_map<std::string, std::size_t> at_;  // each text after a "#" of an id -> its first method
};

// RunCache gives the files of one check run, each read at its first use and parsed at most once, and the
// method index of each document.
class RunCache {
 public:
  // Bytes is the file as read, or why it could not be.
  const errors::Result<std::string>& Bytes(const std::filesystem::path& path);
  // Json is the file parsed as JSON: its read's failure, its parse's, or the value.
  const errors::Result<json::Value>& Json(const std::filesystem::path& path);
  // Methods indexes the methods of the file parsed as JSON; null when it cannot be read or parsed.
  const MethodIndex* Methods(const std::filesystem::path& path);
  // MethodsOf indexes a document held elsewhere (a fetched one), which must outlive this cache unchanged.
  const MethodIndex& MethodsOf(const json::Value& document);
  // FirstComparisonOf is true the first time it is asked about a DID in the run, false after.
  bool FirstComparisonOf(std::string_view did) { return compared_.emplace(did).second; }

 private:
  struct File {
    errors::Result<std::string> bytes;
    std::optional<errors::Result<json::Value>> json;
    std::optional<MethodIndex> methods;
  };
  File& Get(const std::filesystem::path& path);
  std::map<std::filesystem::path, File> files_;  // a node keeps its place, so what is handed out stays valid
  std::map<const json::Value*, MethodIndex> held_;
  std::set<std::string, std::less<>> compared_;
};

}  // namespace quorvane::check
