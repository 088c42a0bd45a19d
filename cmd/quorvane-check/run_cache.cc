/*
 * Each file is kept in one entry that is filled in stages: its bytes, then the parsed JSON, then
 * the method index, each worked out when first asked for. Failures are kept like values, so a file
 * that could not be read is not tried again in the run.
 */
#include "cmd/quorvane-check/run_cache.h"

#include "platform/files/files.h"
#include "platform/json/reader.h"

namespace quorvane::check {

MethodIndex::MethodIndex(const json::Value& document) {
  const json::Value* methods = document.is_object() ? document.Find("verificationMethod") : nullptr;
  if (methods == nullptr || !methods->is_array()) {
    return;
  }
  methods_ = methods;
  const auto& items = methods->items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) {
      continue;
    }
    const json::Value* id = items[i].Find("id");
    if (id == nullptr || !id->is_string()) {
      continue;
    }
    // An id ends with "#" + k for every k that follows one of its "#"s; the first method keeps each.
    const std::string& text = id->text();
    // For the id "did:web:x#a#b" the keys are "a#b" and "b", both of which the id ends with after
    // a "#".
    for (std::size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash + 1)) {
      at_.try_emplace(text.substr(hash + 1), i);
    }
  }
}

const json::Value* MethodIndex::Find(std::string_view key_id) const {
  if (methods_ == nullptr) {
    return nullptr;
  }
  auto it = at_.find(std::string(key_id));
  return it == at_.end() ? nullptr : &methods_->items()[it->second];
}

RunCache::File& RunCache::Get(const std::filesystem::path& path) {
  // Spellings such as "a/../b" and "b" share one entry; the normalisation is purely textual and
  // follows no links.
  const std::filesystem::path key = path.lexically_normal();
  auto it = files_.find(key);
  if (it == files_.end()) {
    it = files_.emplace(key, File{.bytes = files::ReadFile(path)}).first;
  }
  return it->second;
}

const errors::Result<std::string>& RunCache::Bytes(const std::filesystem::path& path) { return Get(path).bytes; }

const errors::Result<json::Value>& RunCache::Json(const std::filesystem::path& path) {
  File& file = Get(path);
  if (!file.json) {
    if (!file.bytes) {
      file.json = std::unexpected(file.bytes.error());
    } else {
      file.json = json::Parse(*file.bytes);
    }
  }
  return *file.json;
}

const MethodIndex* RunCache::Methods(const std::filesystem::path& path) {
  const errors::Result<json::Value>& parsed = Json(path);
  if (!parsed) {
    return nullptr;
  }
  // Json has already made this entry and parsed it. The index points into the value held beside
  // it, so that value must not be replaced.
  File& file = Get(path);
  if (!file.methods) {
    file.methods.emplace(*parsed);
  }
  return &*file.methods;
}

const MethodIndex& RunCache::MethodsOf(const json::Value& document) {
  // The key is the document's address, not its content, so equal documents held in two places get
  // an index each.
  return held_.try_emplace(&document, document).first->second;
}

}  // namespace quorvane::check

