#include "internal/pemio/pem.h"

#include "platform/text/base64.h"
#include "platform/text/strings.h"

namespace quorvane::pemio {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEndLine = "\n-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineLength = 64;

// TakeLine splits off the first line (without "\n" or "\r\n", trailing blanks and tabs removed).
std::string_view TakeLine(std::string_view& text) {
  auto nl = text.find('\n');
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = text;
    text = {};
  } else {
    line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }
  return text::TrimTrailingBlanks(line);
}

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Decoded> DecodeBlock(std::string_view text) {
  std::string_view rest = text;
  for (;;) {
    // A BEGIN line starts the text or follows a line feed.
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (auto at = rest.find("\n" + std::string(kBegin)); at != std::string_view::npos) {
      rest.remove_prefix(at + 1 + kBegin.size());
    } else {
      return std::nullopt;
    }

    std::string_view type = TakeLine(rest);
    if (!type.ends_with(kDashes)) {
      continue;
    }
    type.remove_suffix(kDashes.size());

    Block block;
    block.type = std::string(type);
    bool ran_out = false;
    for (;;) {
      if (rest.empty()) {
        ran_out = true;
        break;
      }
      std::string_view next = rest;
      std::string_view line = TakeLine(next);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        break;
      }
      block.headers[std::string(text::TrimSpace(line.substr(0, colon)))] = std::string(text::TrimSpace(line.substr(colon + 1)));
      rest = next;
    }
    if (ran_out) {
      return std::nullopt;
    }

    // Without headers the END line may come at once (an empty block), with no line feed before it.
    std::size_t body_end = 0;
    std::size_t trailer_at = 0;
    if (block.headers.empty() && rest.starts_with(kEndLine.substr(1))) {
      body_end = 0;
      trailer_at = kEndLine.size() - 1;
    } else {
      body_end = rest.find(kEndLine);
      if (body_end == std::string_view::npos) {
        continue;
      }
      trailer_at = body_end + kEndLine.size();
    }

    // The END line names the same type, then five dashes and nothing but blanks.
    std::string_view trailer = rest.substr(trailer_at);
    const std::size_t trailer_size = type.size() + kDashes.size();
    if (trailer.size() < trailer_size) {
      continue;
    }
    std::string_view after_end = trailer.substr(trailer_size);
    trailer = trailer.substr(0, trailer_size);
    if (!trailer.starts_with(type) || !trailer.ends_with(kDashes)) {
      continue;
    }
    if (!TakeLine(after_end).empty()) {
      continue;
    }

    auto bytes = text::Base64Decode(WithoutBlanks(rest.substr(0, body_end)), text::Base64::kStd);
    if (!bytes) {
      continue;
    }
    block.bytes = *std::move(bytes);
    std::string_view tail = rest.substr(body_end + kEndLine.size() - 1);
    TakeLine(tail);
    return Decoded{std::move(block), tail};
  }
}

errors::Result<std::string> EncodeBlock(const Block& block) {
  for (const auto& [key, value] : block.headers) {
    if (key.find(':') != std::string::npos) {
      return errors::Failf("pem: cannot encode a header key that contains a colon: %q", key);
    }
  }
  std::string out;
  out.reserve(block.bytes.size() * 4 / 3 + block.bytes.size() / 48 + 64);
  out += kBegin;
  out += block.type;
  out += "-----\n";
  if (!block.headers.empty()) {
    auto write_header = [&](const std::string& key, const std::string& value) {
      out += key;
      out += ": ";
      out += value;
      out += '\n';
    };
    if (auto it = block.headers.find("Proc-Type"); it != block.headers.end()) {
      write_header(it->first, it->second);
    }
    for (const auto& [key, value] : block.headers) {
      if (key != "Proc-Type") {
        write_header(key, value);
      }
    }
    out += '\n';
  }
  const std::string body = text::Base64Encode(block.bytes);
  for (std::size_t at = 0; at < body.size(); at += kLineLength) {
    out.append(body, at, kLineLength);
    out += '\n';
  }
  out += "-----END ";
  out += block.type;
  out += "-----\n";
  return out;
}

}  // namespace quorvane::pemio
