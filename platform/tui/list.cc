/*
 * Keeps a list of items with a cursor, pages and a typed filter, and draws it as text. Update is
 * const: it copies the list, changes the copy and returns it with a command, so the caller must
 * store the result. Keys go to UpdateFiltering while a filter is being typed and to UpdateBrowsing
 * otherwise. Refilter derives visible_ from the items and the filter, and the cursor is a position
 * in visible_, not in items_. View, ItemArea and HelpLines must agree on how many lines each part
 * takes, or the drawn list no longer fits its height.
 */
#include "platform/tui/list.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/text/cells.h"
#include "platform/text/strings.h"

namespace quorvane::tui {
namespace {

// utf8proc_map hands back a buffer from malloc, so it has to go to free and not to delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

constexpr int kItemLines = 2;
constexpr int kSpacing = 1;
constexpr int kFilterLimit = 128;

std::string Plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " item" : " items"); }

}  // namespace

// Folding can change the length, as "ß" becomes "ss", so both sides of a comparison must be
// folded. Composing makes an accented letter equal to the same letter written with a combining
// mark.
std::string CaseFold(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  // Taken over before the error check so that both returns release it; a null pointer is simply
  // not freed.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n < 0) {
    // Not UTF-8: fold what ASCII there is and compare the rest byte for byte.
    return text::ToLowerASCII(s);
  }
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

List::List(std::vector<ListItem> items, int width, int height) : width_(width), height_(height) {
  filter_.prompt = "Filter: ";
  filter_.char_limit = kFilterLimit;
  SetItems(std::move(items));
}

// folded_ runs parallel to items_, index for index, so it must be rebuilt before Refilter reads
// it. Folding here once spares doing it again for each item on every key typed.
void List::SetItems(std::vector<ListItem> items) {
  items_ = std::move(items);
  folded_.clear();
  folded_.reserve(items_.size());
  for (const ListItem& item : items_) {
    folded_.push_back(CaseFold(item.filter_value.empty() ? item.title : item.filter_value));
  }
  Refilter();
}

void List::SetSize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
}

// Must run after any change to the items, the filter text or the state. Indices are added in
// rising order, so matches keep the order of the items. An empty needle keeps every item.
void List::Refilter() {
  visible_.clear();
  std::string needle = state_ == FilterState::kUnfiltered ? std::string() : CaseFold(filter_.Value());
  for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
    if (needle.empty() || folded_[i].find(needle) != std::string::npos) {
      visible_.push_back(i);
    }
  }
  // The inner max keeps the upper bound at 0 when nothing is visible; std::clamp needs a lower
  // bound no greater than the upper one.
  cursor_ = std::clamp(cursor_, 0, std::max(static_cast<int>(visible_.size()) - 1, 0));
}

// Indexing with cursor_ needs no check beyond the empty one, because Refilter and Select both
// clamp it to visible_.
std::optional<int> List::SelectedIndex() const {
  if (visible_.empty()) {
    return std::nullopt;
  }
  return visible_[cursor_];
}

void List::Select(int visible_position) {
  cursor_ = std::clamp(visible_position, 0, std::max(static_cast<int>(visible_.size()) - 1, 0));
}

// The state changes first because Refilter reads it. The cursor keeps its position, not its item:
// with items 2, 6 and 7 visible and the cursor at 1, item 6 is highlighted before and item 1
// after.
void List::ResetFilter() {
  state_ = FilterState::kUnfiltered;
  filter_.SetValue("");
  filter_.Blur();
  Refilter();
}

std::vector<std::string> List::HelpText() const {
  if (state_ == FilterState::kFiltering) {
    return {"enter apply filter • esc cancel • ↑/↓ move"};
  }
  std::string filter = filtering_enabled ? " • / filter" : "";
  std::string clear = state_ == FilterState::kApplied ? " • esc clear filter" : "";
  std::string quit = quit_keys ? " • q quit" : "";
  if (!full_help_) {
    return {"↑/k up • ↓/j down" + filter + clear + quit + " • ? more"};
  }
  return {"↑/k up • ↓/j down • →/l/pgdn next page • ←/h/pgup prev page",
          "g/home go to start • G/end go to end" + filter + clear,
          (quit_keys ? "q quit • " : "") + std::string("? close help")};
}

// The extra line is the empty one View puts above the help. Full help has three lines against one,
// so "?" can change how many items fit on a page.
int List::HelpLines() const { return show_help ? 1 + static_cast<int>(HelpText().size()) : 0; }

// Gives the lines left for items, or -1 when the height has no limit. Each 2 below is a line of
// text and the empty line after it. The filter prompt takes the title's place, so it costs the
// same two lines even when the title is off.
int List::ItemArea() const {
  if (height_ <= 0) {
    return -1;
  }
  int lines = height_;
  if (show_title || state_ == FilterState::kFiltering) {
    lines -= 2;
  }
  if (show_status_bar) {
    lines -= 2;
  }
  if (show_pagination) {
    lines -= 1;
  }
  lines -= HelpLines();
  // Room for one item stays even when the height is too small, so the view can then be taller than
  // height_: at height 5 with everything shown, 5 - 2 - 2 - 1 - 2 is -2, raised to 2.
  return std::max(lines, kItemLines);
}

// n items take 2n lines and n - 1 gaps, or 3n - 1, hence the added gap before dividing: an area of
// 13 gives 14 / 3 = 4 items. The result is at least 1 because callers divide by it.
int List::PerPage() const {
  int area = ItemArea();
  if (area < 0) {
    return std::max(static_cast<int>(visible_.size()), 1);
  }
  return std::max((area + kSpacing) / (kItemLines + kSpacing), 1);
}

std::string List::StatusText() const {
  if (state_ == FilterState::kUnfiltered || filter_.Value().empty()) {
    return items_.empty() ? "No items" : Plural(items_.size());
  }
  std::string quoted = "“" + filter_.Value() + "”";
  if (visible_.empty()) {
    return "Nothing matches " + quoted;
  }
  return quoted + " " + Plural(visible_.size());
}

std::pair<List, Cmd> List::Update(const Msg& msg) const {
  const auto* key = msg.Get<KeyMsg>();
  if (key == nullptr) {
    if (state_ == FilterState::kFiltering) {
      List next = *this;
      auto [input, cmd] = filter_.Update(msg);  // cursor blinking
      next.filter_ = std::move(input);
      return {std::move(next), std::move(cmd)};
    }
    return {*this, Cmd()};
  }
  // Tested before the state is looked at, so ctrl+c quits while a filter is being typed too.
  if (key->name == "ctrl+c" && quit_keys) {
    return {*this, Quit()};
  }
  return state_ == FilterState::kFiltering ? UpdateFiltering(*key) : UpdateBrowsing(*key);
}

std::pair<List, Cmd> List::UpdateFiltering(const KeyMsg& key) const {
  List next = *this;
  const std::string& k = key.name;
  if (k == "esc") {
    next.ResetFilter();
    return {std::move(next), Cmd()};
  }
  if (k == "enter" || k == "tab" || k == "shift+tab") {
    // Applying an empty filter drops it, so kApplied is entered only with some text.
    if (next.filter_.Value().empty()) {
      next.ResetFilter();
    } else {
      next.state_ = FilterState::kApplied;
      next.filter_.Blur();
    }
    return {std::move(next), Cmd()};
  }
  if (k == "up" || k == "down") {
    next.Select(cursor_ + (k == "up" ? -1 : 1));
    return {std::move(next), Cmd()};
  }
  std::string before = filter_.Value();
  auto [input, cmd] = filter_.Update(KeyMsg(key));
  next.filter_ = std::move(input);
  // Only a changed text sends the cursor back to the first match; a key that leaves the text as it
  // was keeps the highlighted item.
  if (next.filter_.Value() != before) {
    next.cursor_ = 0;
    next.Refilter();
  }
  return {std::move(next), std::move(cmd)};
}

std::pair<List, Cmd> List::UpdateBrowsing(const KeyMsg& key) const {
  List next = *this;
  const std::string& k = key.name;
  const int count = static_cast<int>(visible_.size());
  const int per_page = PerPage();
  if (k == "up" || k == "k") {
    next.Select(cursor_ - 1);
  } else if (k == "down" || k == "j") {
    next.Select(cursor_ + 1);
  } else if (k == "left" || k == "h" || k == "pgup" || k == "b" || k == "u") {
    // Goes to the first item of the previous page: with four per page, cursor 5 gives (1 - 1) * 4
    // = 0. On the first page the target is negative and clamps to 0, so the old cursor is put back
    // below and the key does nothing.
    next.Select((cursor_ / per_page - 1) * per_page);
    if (cursor_ < per_page) {
      next.Select(cursor_);
    }
  } else if (k == "right" || k == "l" || k == "pgdown" || k == "f" || k == "d") {
    // On the last page start reaches count or goes past it, and the cursor stays where it is.
    int start = (cursor_ / per_page + 1) * per_page;
    if (start < count) {
      next.Select(start);
    }
  } else if (k == "home" || k == "g") {
    next.Select(0);
  } else if (k == "end" || k == "G") {
    next.Select(count - 1);
  } else if (k == "/" && filtering_enabled) {
    // Starting a filter clears an earlier one, so all items show again until the first letter. The
    // state is set before Refilter for the same reason as in ResetFilter.
    next.state_ = FilterState::kFiltering;
    next.filter_.SetValue("");
    next.cursor_ = 0;
    next.Refilter();
    Cmd blink = next.filter_.Focus();
    return {std::move(next), std::move(blink)};
  } else if (k == "?") {
    next.full_help_ = !full_help_;
  } else if (k == "esc") {
    if (state_ == FilterState::kApplied) {
      next.ResetFilter();
    } else if (quit_keys) {
      return {std::move(next), Quit()};
    }
  } else if (k == "q" && quit_keys) {
    return {std::move(next), Quit()};
  }
  return {std::move(next), Cmd()};
}

std::string List::View() const {
  std::vector<std::string> lines;
  if (state_ == FilterState::kFiltering) {
    lines.push_back("  " + filter_.View());
    lines.emplace_back();
  } else if (show_title) {
    lines.push_back("  " + styles.title.Render(title));
    lines.emplace_back();
  }
  if (show_status_bar) {
    lines.push_back("  " + styles.status.Render(StatusText()));
    lines.emplace_back();
  }

  const int per_page = PerPage();
  const int count = static_cast<int>(visible_.size());
  const int page = cursor_ / per_page;
  // Rounds up, so 8 items at four per page give 11 / 4 = 2 pages; an empty list still counts as
  // one.
  const int pages = std::max((count + per_page - 1) / per_page, 1);
  // The 4 cells are the margin left of each item: two spaces, the bar and a space, or four spaces
  // without the bar. With no width limit a very large number stands in.
  const int text_width = width_ > 0 ? std::max(width_ - 4, 1) : 1 << 20;
  const std::size_t area_start = lines.size();
  for (int i = page * per_page; i < std::min(count, (page + 1) * per_page); ++i) {
    if (i > page * per_page) {
      lines.emplace_back();
    }
    const ListItem& item = items_[visible_[i]];
    std::string item_title = Truncate(item.title, text_width, "…");
    std::string desc = Truncate(item.description, text_width, "…");
    if (i == cursor_) {
      std::string bar = styles.selection_bar.Render("│");
      lines.push_back("  " + bar + " " + styles.selected_title.Render(item_title));
      lines.push_back("  " + bar + " " + styles.selected_desc.Render(desc));
    } else {
      lines.push_back("    " + styles.normal_title.Render(item_title));
      lines.push_back("    " + styles.normal_desc.Render(desc));
    }
  }
  if (int area = ItemArea(); area > 0) {
    // The item area keeps its height, so that the list fills its lines and the help does not jump.
    while (lines.size() - area_start < static_cast<std::size_t>(area)) {
      lines.emplace_back();
    }
  }
  if (show_pagination) {
    std::string dots;
    if (pages > 1) {
      // Dots need one cell a page plus the two-cell indent. At width 20, 19 pages would take 21,
      // so "1/19" is drawn instead.
      if (width_ > 0 && pages + 2 > width_) {
        dots = styles.status.Render(std::to_string(page + 1) + "/" + std::to_string(pages));
      } else {
        for (int p = 0; p < pages; ++p) {
          dots += p == page ? styles.active_dot.Render("•") : styles.inactive_dot.Render("○");
        }
      }
      dots = "  " + dots;
    }
    // Added even when empty, with a single page, because ItemArea has already set this line aside.
    lines.push_back(dots);
  }
  if (show_help) {
    lines.emplace_back();
    for (const std::string& h : HelpText()) {
      lines.push_back("  " + styles.help.Render(h));
    }
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
    }
    // Titles, status and help were not cut earlier, so each finished line is cut here to the full
    // width.
    out += width_ > 0 ? Truncate(lines[i], width_) : lines[i];
  }
  return out;
}

}  // namespace quorvane::tui
