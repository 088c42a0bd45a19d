#include "platform/json/base64_members.h"

#include <charconv>
#include <utility>

#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "platform/text/strings.h"

namespace quorvane::json {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// KeyIs matches a member key to a field as the record binding does: exactly, else without regard to case.
bool KeyIs(std::string_view key, std::string_view field) { return key == field || text::EqualFoldASCII(field, key); }

// DecodeKey gives the text of a key from its raw form between the quotes.
std::string DecodeKey(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) {
    return raw;
  }
  auto parsed = Parse("\"" + raw + "\"");
  if (!parsed || !parsed->is_string()) {
    return raw;  // not valid JSON: the skeleton will not parse either
  }
  return parsed->text();
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string Placeholder(std::size_t slot) { return "#" + std::to_string(slot); }

// EscapedChar gives the character a two-character escape stands for ("\n" a line feed); none for a letter
// JSON has no such escape of.
std::optional<char> EscapedChar(char letter) {
  switch (letter) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

}  // namespace

Base64MemberScanner::Base64MemberScanner(std::vector<std::string> path, Base64Sink& sink, std::size_t max_skeleton)
    : path_(std::move(path)), sink_(sink), max_skeleton_(max_skeleton) {}

void Base64MemberScanner::Append(std::string_view s) {
  skeleton_.append(s);
  if (skeleton_.size() > max_skeleton_) {
    GiveUp();
  }
}

errors::Status Base64MemberScanner::Feed(std::string_view piece) {
  // Each phase takes what it can of the piece and leaves the rest to the phase it hands on to.
  while (!piece.empty()) {
    errors::Status fed;
    switch (mode_) {
      case Mode::kDone:
        return {};
      case Mode::kStart:
        FeedStart(piece);
        break;
      case Mode::kOutside:
        fed = FeedOutside(piece);
        break;
      case Mode::kKey:
      case Mode::kString:
        FeedString(piece);
        break;
      case Mode::kContent:
        fed = FeedContent(piece);
        break;
      case Mode::kEscape:
        fed = FeedEscape(piece);
        break;
    }
    if (!fed) {
      return fed;
    }
  }
  return {};
}

void Base64MemberScanner::FeedStart(std::string_view& piece) {
  // A byte-order mark at the very start is passed over, as the reader passes it over (nowhere else).
  if (bom_ < kByteOrderMark.size()) {
    while (!piece.empty() && bom_ < kByteOrderMark.size() && piece.front() == kByteOrderMark[bom_]) {
      ++bom_;
      piece.remove_prefix(1);
    }
    if (bom_ == 0) {
      bom_ = kByteOrderMark.size();  // no mark
    } else if (bom_ < kByteOrderMark.size()) {
      if (!piece.empty()) {
        GiveUp();  // a mark cut short: not JSON
      }
      return;
    }
  }
  while (!piece.empty() && IsJsonSpace(piece.front())) {
    piece.remove_prefix(1);
  }
  if (piece.empty()) {
    return;
  }
  if (piece.front() != '{' && piece.front() != 'n') {
    GiveUp();  // only an object (or null, an empty one) can hold the path
    return;
  }
  mode_ = Mode::kOutside;
}

errors::Status Base64MemberScanner::FeedOutside(std::string_view& piece) {
  std::size_t i = 0;
  for (; i < piece.size() && mode_ == Mode::kOutside; ++i) {
    if (auto s = OutsideChar(piece[i]); !s || mode_ == Mode::kDone) {
      return s;
    }
  }
  // A content string stays out of the skeleton, its opening quote too; its placeholder goes in at its end.
  Append(piece.substr(0, mode_ == Mode::kContent ? i - 1 : i));
  piece.remove_prefix(i);
  return {};
}

errors::Status Base64MemberScanner::OutsideChar(char c) {
  switch (c) {
    case '{': {
      Frame frame{.object = true, .expect_key = true};
      // The top-level object is where the path begins; an object below it lies on the path when it is the
      // value of the path's key at its parent's depth.
      frame.on_path = frames_.empty() || (frames_.size() < path_.size() && frames_.back().on_path &&
                                          !frames_.back().expect_key && frames_.back().key_matches);
      frames_.push_back(frame);
      return {};
    }
    case '[':
      frames_.push_back(Frame{});
      return {};
    case '}':
    case ']':
      if (frames_.empty()) {
        GiveUp();
        return {};
      }
      frames_.pop_back();
      return {};
    case ',':
      if (!frames_.empty() && frames_.back().object) {
        frames_.back().expect_key = true;
      }
      return {};
    case '"':
      return OpenString();
    default:
      return {};
  }
}

errors::Status Base64MemberScanner::OpenString() {
  string_escaped_ = false;
  if (!frames_.empty() && frames_.back().object && frames_.back().expect_key) {
    mode_ = Mode::kKey;
    key_.clear();
    return {};
  }
  if (!AtPathString()) {
    mode_ = Mode::kString;
    return {};
  }
  mode_ = Mode::kContent;
  decoder_ = text::Base64Decoder{};
  content_chars_ = 0;
  slot_ = SlotHere();
  return sink_.Begin(*slot_);
}

void Base64MemberScanner::FeedString(std::string_view& piece) {
  std::size_t i = 0;
  for (; i < piece.size(); ++i) {
    const char c = piece[i];
    if (string_escaped_) {
      string_escaped_ = false;
    } else if (c == '\\') {
      string_escaped_ = true;
    } else if (c == '"') {
      break;
    }
  }
  const bool closed = i < piece.size();
  const std::string_view text = piece.substr(0, closed ? i + 1 : i);
  if (mode_ == Mode::kKey) {
    key_.append(closed ? text.substr(0, i) : text);
  }
  Append(text);
  piece.remove_prefix(text.size());
  if (closed && mode_ != Mode::kDone) {
    if (mode_ == Mode::kKey) {
      EndKey();
    }
    mode_ = Mode::kOutside;
  }
}

errors::Status Base64MemberScanner::FeedContent(std::string_view& piece) {
  while (!piece.empty() && mode_ == Mode::kContent) {
    if (out_.size() < text::Base64Decoder::MaxDecodedSize(piece.size())) {
      out_.resize(text::Base64Decoder::MaxDecodedSize(piece.size()));
    }
    std::size_t consumed = 0;
    const std::size_t n = decoder_.DecodeAlphabet(piece, out_.data(), consumed);
    content_chars_ += consumed;
    piece.remove_prefix(consumed);
    if (n > 0) {
      if (auto s = sink_.Write(std::span(out_).first(n)); !s) {
        return s;
      }
    }
    if (piece.empty()) {
      break;
    }
    const char c = piece.front();
    piece.remove_prefix(1);
    if (c == '"') {
      decoder_.Finish();
      Base64String& last = slots_[*slot_];
      last.empty = content_chars_ == 0;
      last.decode_error = last.empty ? std::nullopt : decoder_.Error();
      mode_ = Mode::kOutside;
      Append(last.empty ? std::string("\"\"") : "\"" + Placeholder(*slot_) + "\"");
    } else if (c == '\\') {
      mode_ = Mode::kEscape;
      escape_ = "\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      GiveUp();  // a raw control character: not JSON
    } else if (auto s = ContentChar(c); !s) {
      return s;
    }
  }
  return {};
}

errors::Status Base64MemberScanner::ContentChar(char c) {
  ++content_chars_;
  std::uint8_t bytes[3];
  const std::size_t n = decoder_.DecodeOne(c, bytes);
  if (n == 0) {
    return {};
  }
  return sink_.Write(std::span(bytes, n));
}

errors::Status Base64MemberScanner::FeedEscape(std::string_view& piece) {
  while (!piece.empty() && mode_ == Mode::kEscape) {
    escape_ += piece.front();
    piece.remove_prefix(1);
    if (escape_.size() == 2) {
      if (escape_[1] == 'u') {
        continue;  // four hex digits follow
      }
      const std::optional<char> plain = EscapedChar(escape_[1]);
      if (!plain) {
        GiveUp();
        return {};
      }
      mode_ = Mode::kContent;
      if (auto s = ContentChar(*plain); !s) {
        return s;
      }
    } else if (escape_.size() == 6) {
      unsigned code = 0;
      auto [end, ec] = std::from_chars(escape_.data() + 2, escape_.data() + 6, code, 16);
      if (ec != std::errc() || end != escape_.data() + 6) {
        GiveUp();
        return {};
      }
      mode_ = Mode::kContent;
      // Beyond ASCII the decoded text holds UTF-8 bytes, none of which is base64: any such byte fails at this
      // offset, which is all that matters of them.
      if (auto s = ContentChar(code < 0x80 ? static_cast<char>(code) : '\x80'); !s) {
        return s;
      }
    }
  }
  return {};
}

bool Base64MemberScanner::AtPathString() const {
  return frames_.size() == path_.size() && frames_.back().on_path && frames_.back().key_matches;
}

std::size_t Base64MemberScanner::SlotHere() {
  // The keys down the path as spelled, each after its length: no two paths give the same text.
  std::string spelling;
  for (const Frame& frame : frames_) {
    spelling += std::to_string(frame.key.size());
    spelling += ':';
    spelling += frame.key;
  }
  auto [at, fresh] = slot_of_.try_emplace(std::move(spelling), slots_.size());
  if (fresh) {
    slots_.emplace_back();
  }
  return at->second;
}

void Base64MemberScanner::EndKey() {
  Frame& top = frames_.back();
  top.expect_key = false;
  const std::size_t depth = frames_.size() - 1;
  top.key_matches = false;
  top.key.clear();
  if (top.on_path && depth < path_.size()) {
    std::string key = DecodeKey(key_);
    if (KeyIs(key, path_[depth])) {
      top.key_matches = true;
      top.key = std::move(key);
    }
  }
}

std::optional<Base64Skeleton> Base64MemberScanner::Finish() {
  if (mode_ != Mode::kOutside) {
    return std::nullopt;
  }
  return Base64Skeleton{.text = std::move(skeleton_), .slots = std::move(slots_), .last_slot = slot_};
}

std::optional<std::size_t> SlotOf(std::string_view bound, std::span<const Base64String> slots) {
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot].empty && bound == Placeholder(slot)) {
      return slot;
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::json
