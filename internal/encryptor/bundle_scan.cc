#include "internal/encryptor/bundle_scan.h"

#include <charconv>

#include "platform/json/binding.h"
#include "platform/json/reader.h"

namespace quorvane::encryptor {
namespace {

constexpr std::string_view kDocumentKey = "document";
constexpr std::string_view kContentKey = "content";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// KeyIs matches a member key to a field as the record binding does: exactly, else without regard to case.
bool KeyIs(std::string_view key, std::string_view field) {
  return key == field || json::detail::KeyEqualFold(field, key);
}

// DecodeKey gives the text of a key from its raw form between the quotes.
std::string DecodeKey(const std::string& raw) {
  if (raw.find('\\') == std::string::npos) {
    return raw;
  }
  auto parsed = json::Parse("\"" + raw + "\"");
  if (!parsed || !parsed->is_string()) {
    return raw;  // not valid JSON: the skeleton will not parse either
  }
  return parsed->text();
}

std::string Placeholder(std::size_t occurrence) { return "#" + std::to_string(occurrence); }

}  // namespace

BundleScanner::BundleScanner(ContentSink& sink) : sink_(sink) {}

void BundleScanner::Append(std::string_view s) {
  skeleton_.append(s);
  if (skeleton_.size() > kMaxSkeletonSize) {
    GiveUp();
  }
}

errors::Status BundleScanner::Feed(std::string_view piece) {
  while (!piece.empty()) {
    switch (mode_) {
      case Mode::kDone:
        return {};
      case Mode::kStart:
        while (!piece.empty() && IsJsonSpace(piece.front())) {
          piece.remove_prefix(1);
        }
        if (piece.empty()) {
          return {};
        }
        if (piece.front() != '{' && piece.front() != 'n') {
          GiveUp();  // only an object (or null, an empty one) reads as a bundle
          return {};
        }
        mode_ = Mode::kOutside;
        break;
      case Mode::kOutside: {
        std::size_t i = 0;
        for (; i < piece.size() && mode_ == Mode::kOutside; ++i) {
          const char c = piece[i];
          switch (c) {
            case '{': {
              Frame frame{.object = true, .expect_key = true};
              frame.is_document = frames_.size() == 1 && !frames_[0].expect_key && frames_[0].key_matches;
              frames_.push_back(frame);
              break;
            }
            case '[':
              frames_.push_back(Frame{});
              break;
            case '}':
            case ']':
              if (frames_.empty()) {
                GiveUp();
                return {};
              }
              frames_.pop_back();
              break;
            case ',':
              if (!frames_.empty() && frames_.back().object) {
                frames_.back().expect_key = true;
              }
              break;
            case '"':
              string_escaped_ = false;
              if (!frames_.empty() && frames_.back().object && frames_.back().expect_key) {
                mode_ = Mode::kKey;
                key_.clear();
              } else if (!frames_.empty() && frames_.back().is_document && frames_.back().key_matches) {
                mode_ = Mode::kContent;
                decoder_ = Base64Decoder{};
                content_chars_ = 0;
                if (auto s = sink_.Restart(); !s) {
                  return s;
                }
              } else {
                mode_ = Mode::kString;
              }
              break;
            default:
              break;
          }
        }
        // A content string stays out of the skeleton, its opening quote too; its placeholder goes in at its end.
        Append(piece.substr(0, mode_ == Mode::kContent ? i - 1 : i));
        piece.remove_prefix(i);
        break;
      }
      case Mode::kKey:
      case Mode::kString: {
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
        break;
      }
      case Mode::kContent:
        if (auto s = FeedContent(piece); !s) {
          return s;
        }
        break;
      case Mode::kEscape:
        while (!piece.empty() && mode_ == Mode::kEscape) {
          escape_ += piece.front();
          piece.remove_prefix(1);
          if (escape_.size() == 2) {
            char plain = 0;
            switch (escape_[1]) {
              case '"':
                plain = '"';
                break;
              case '\\':
                plain = '\\';
                break;
              case '/':
                plain = '/';
                break;
              case 'b':
                plain = '\b';
                break;
              case 'f':
                plain = '\f';
                break;
              case 'n':
                plain = '\n';
                break;
              case 'r':
                plain = '\r';
                break;
              case 't':
                plain = '\t';
                break;
              case 'u':
                continue;
              default:
                GiveUp();
                return {};
            }
            mode_ = Mode::kContent;
            if (auto s = ContentChar(plain); !s) {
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
            // Beyond ASCII the decoded text holds UTF-8 bytes, none of which is base64: any such byte
            // fails at this offset, which is all that matters of them.
            if (auto s = ContentChar(code < 0x80 ? static_cast<char>(code) : '\x80'); !s) {
              return s;
            }
          }
        }
        break;
    }
  }
  return {};
}

errors::Status BundleScanner::FeedContent(std::string_view& piece) {
  while (!piece.empty() && mode_ == Mode::kContent) {
    if (out_.size() < Base64Decoder::MaxDecodedSize(piece.size())) {
      out_.resize(Base64Decoder::MaxDecodedSize(piece.size()));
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
      std::string placeholder;
      decode_error_.reset();
      if (content_chars_ > 0) {
        placeholder = Placeholder(++occurrences_);
        decode_error_ = decoder_.Error();
      }
      mode_ = Mode::kOutside;
      Append("\"" + placeholder + "\"");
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

errors::Status BundleScanner::ContentChar(char c) {
  ++content_chars_;
  std::uint8_t bytes[3];
  const std::size_t n = decoder_.DecodeOne(c, bytes);
  if (n == 0) {
    return {};
  }
  return sink_.Write(std::span(bytes, n));
}

void BundleScanner::EndKey() {
  Frame& top = frames_.back();
  top.expect_key = false;
  const std::string key = DecodeKey(key_);
  if (frames_.size() == 1) {
    top.key_matches = KeyIs(key, kDocumentKey);
  } else if (top.is_document) {
    top.key_matches = KeyIs(key, kContentKey);
  }
}

std::optional<ScannedBundle> BundleScanner::Finish() {
  if (mode_ != Mode::kOutside) {
    return std::nullopt;
  }
  auto bundle = ParseBundle(skeleton_);
  if (!bundle) {
    return std::nullopt;
  }
  ScannedBundle out{.bundle = std::move(*bundle)};
  std::string& content = out.bundle.document.content;
  if (!content.empty()) {
    if (content != Placeholder(occurrences_)) {
      return std::nullopt;  // cannot happen: the last content string is the one that counts
    }
    out.has_content = true;
    out.decode_error = decode_error_;
  }
  content.clear();
  return out;
}

}  // namespace quorvane::encryptor
