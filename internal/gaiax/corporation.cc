/*
 * Compares corporation names by a folded form in which accents, case, punctuation and legal-form
 * words do not count. A name passes through Decomposed, then Words, then the stop-word filter of
 * NormalizeName, and MatchName compares the results for equality. The record's two matching
 * methods run that comparison over the current and the former names. Nothing here keeps state
 * between calls.
 */
#include "internal/gaiax/corporation.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "platform/text/strings.h"

namespace quorvane::gaiax {
namespace {

// Entries are compared after folding, so they must be single words in lower case without accents:
// "Ltée" is caught by "ltee".
constexpr std::array<std::string_view, 21> kStopWords = {
    "inc", "incorporated", "incorporee", "ltd", "ltee", "limited", "limitee", "corp", "corporation", "co",
    "company", "compagnie", "cie", "llc", "ulc", "sa", "sarl", "the", "la", "le", "les"};

bool IsStopWord(std::string_view word) { return std::ranges::find(kStopWords, word) != kStopWords.end(); }

// ValidUTF8 gives the text with every byte that is not part of a UTF-8 sequence made a blank.
std::string ValidUTF8(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                                                  static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
    // Advancing by one byte on an error keeps the loop moving, and the blank put in its place
    // later ends a word.
    if (len <= 0) {
      out += ' ';
      ++i;
      continue;
    }
    out.append(name.substr(i, static_cast<std::size_t>(len)));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Decomposed is the text after compatibility decomposition (NFKD) with every non-spacing mark (Mn)
// dropped and every letter lowered.
std::string Decomposed(std::string_view name) {
  // utf8proc_map refuses the whole text over one bad byte, so the bad bytes have to be blanked
  // first.
  const std::string valid = ValidUTF8(name);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                                          static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
  // utf8proc_map allocates the result with malloc and leaves it to the caller to free; taking
  // ownership before the error check covers both paths.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (n < 0) {
    return "";
  }
  const std::string_view text(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    i += static_cast<std::size_t>(len > 0 ? len : 1);
    // After decomposition "é" is "e" followed by a combining accent, so dropping the mark leaves
    // the plain "e".
    if (len <= 0 || utf8proc_category(cp) == UTF8PROC_CATEGORY_MN) {
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
  }
  return out;
}

// Words are the runs of a to z and 0 to 9, in order; "&" stands for the word "and".
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else if (c == '&') {
      end_word();
      words.emplace_back("and");
    } else {
      end_word();
    }
  }
  // The last word has no separator after it, so it is stored here.
  end_word();
  return words;
}

}  // namespace

std::string NormalizeName(std::string_view name) {
  std::vector<std::string> words = Words(Decomposed(name));
  std::vector<std::string> kept;
  for (const std::string& w : words) {
    if (!IsStopWord(w)) {
      kept.push_back(w);
    }
  }
  // "The Company" has only stop words; falling back to all of them gives "the company" instead of
  // an empty form.
  return text::Join(kept.empty() ? words : kept, " ");
}

std::string MatchName(std::string_view name, std::span<const std::string> candidates) {
  const std::string want = NormalizeName(name);
  // Two names without Latin letters or digits both fold to an empty form, so without this return
  // they would match each other.
  if (want.empty()) {
    return "";
  }
  for (const std::string& candidate : candidates) {
    if (!candidate.empty() && NormalizeName(candidate) == want) {
      return candidate;
    }
  }
  return "";
}

std::string CorporationRecord::Name() const { return names.empty() ? "" : names.front(); }

std::string CorporationRecord::Place() const {
  if (!registered_office) {
    return "";
  }
  return std::string(text::TrimSpace(registered_office->city + " " + registered_office->province));
}

std::string CorporationRecord::MatchingName(std::string_view name) const { return MatchName(name, names); }

std::string CorporationRecord::MatchingFormerName(std::string_view name) const {
  return MatchName(name, former_names);
}

}  // namespace quorvane::gaiax
