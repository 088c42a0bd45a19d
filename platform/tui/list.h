// A filtered list of two-line items (a title, a description below it, one empty line between items) with
// a cursor, pages, a status bar, a help line and a filter typed after "/".
//
// Keys: "up"/"k" and "down"/"j" move the cursor; "left"/"h"/"pgup" and "right"/"l"/"pgdown" turn pages;
// "home"/"g" and "end"/"G" go to the first and last item; "/" starts a filter, matched against each item's
// filter value without regard to case, as it is typed; while typing, "enter" or "tab" applies it,
// "esc" cancels it and "up"/"down" still move; with a filter applied "esc" removes it; "?" shows more help.
// "q", "esc" (no filter set) and "ctrl+c" give the quit command when `quit_keys` is on. Choosing an item
// ("enter") is the program's: it asks SelectedIndex.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tui/cmd.h"
#include "platform/tui/input.h"
#include "platform/tui/style.h"

namespace quorvane::tui {

struct ListItem {
  std::string title;
  std::string description;
  std::string filter_value;  // what the filter matches; the title when empty
};

struct ListStyles {
  Style title = Style().Bold().Padding(0, 1);
  Style normal_title = Style().Foreground("#DDDDDD");
  Style normal_desc = Style().Foreground("#777777");
  Style selected_title = Style().Foreground("#FFFFFF");
  Style selected_desc = Style().Foreground("#CCCCCC");
  Style selection_bar = Style().Foreground("#AD58B4");  // the "│" beside the highlighted item
  Style status = Style().Foreground("#777777");
  Style help = Style().Foreground("#626262");
  Style active_dot = Style().Foreground("#DDDDDD");
  Style inactive_dot = Style().Foreground("#555555");
};

enum class FilterState { kUnfiltered, kFiltering, kApplied };

class List {
 public:
  List() : List({}, 0, 0) {}
  // `width` and `height` are cells and lines of the whole list; 0 is no limit.
  List(std::vector<ListItem> items, int width, int height);

  // Settings.
  std::string title;
  bool show_title = true;
  bool show_status_bar = true;
  bool show_pagination = true;
  bool show_help = true;
  bool filtering_enabled = true;
  bool quit_keys = true;
  ListStyles styles;

  // SetItems replaces the items; a filter stays set and is applied to the new ones, the cursor is kept
  // within them.
  void SetItems(std::vector<ListItem> items);
  const std::vector<ListItem>& Items() const { return items_; }
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  // VisibleIndices are the indices into Items() of the items on the list: those that match while a filter
  // is set, in their order, else all.
  const std::vector<int>& VisibleIndices() const { return visible_; }
  // SelectedIndex is the index into Items() of the highlighted item, or nothing when no item is visible.
  std::optional<int> SelectedIndex() const;
  // Cursor is the highlighted position among the visible items.
  int Cursor() const { return cursor_; }
  void Select(int visible_position);

  FilterState filter_state() const { return state_; }
  std::string FilterText() const { return filter_.Value(); }
  void ResetFilter();

  std::pair<List, Cmd> Update(const Msg& msg) const;
  std::string View() const;

 private:
  void Refilter();
  int ItemArea() const;
  int PerPage() const;
  int HelpLines() const;
  std::vector<std::string> HelpText() const;
  std::string StatusText() const;
  std::pair<List, Cmd> UpdateFiltering(const KeyMsg& key) const;
  std::pair<List, Cmd> UpdateBrowsing(const KeyMsg& key) const;

  std::vector<ListItem> items_;
  std::vector<std::string> folded_;  // each item's filter value, case-folded once
  std::vector<int> visible_;
  int cursor_ = 0;
  int width_ = 0;
  int height_ = 0;
  FilterState state_ = FilterState::kUnfiltered;
  TextInput filter_;
  bool full_help_ = false;
};

// CaseFold gives `s` folded for comparison without regard to case (Unicode case folding).
std::string CaseFold(std::string_view s);

}  // namespace quorvane::tui
