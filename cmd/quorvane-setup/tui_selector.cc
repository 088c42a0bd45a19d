/*
 * Keeps a list of profiles and a cursor, and turns key presses into a choice. NewProfileSelector
 * fills two parallel vectors, names as stored and details made ready for display, which share one
 * index, so both must grow in step. Update works on a copy of the model and returns it with a
 * command; a choice or a cancel leaves as a message, and no profile is changed here.
 */
#include "cmd/quorvane-setup/tui_selector.h"

#include "cmd/quorvane-setup/tui_styles.h"
#include "internal/console/safe_text.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {

ProfileSelectorModel NewProfileSelector(MenuAction action, std::string title, const config::Config* config) {
  ProfileSelectorModel m;
  m.action = action;
  m.title = std::move(title);
  if (config == nullptr) {
    return m;
  }
  // The profiles map is ordered by name, so the list reads the same at every opening.
  for (const auto& [name, profile] : config->profiles) {
    m.profiles.push_back(name);
    // Names and DIDs are shown, never acted on: what config.json holds cannot break a line of the list.
    m.details.push_back(profile.key_type.empty() ? console::Safe(profile.did)
                                                 : console::Sprintf("%s  (%s)", profile.did, profile.key_type));
  }
  return m;
}

std::pair<ProfileSelectorModel, tui::Cmd> ProfileSelectorModel::Update(const tui::Msg& msg) const {
  ProfileSelectorModel m = *this;
  if (!msg.Is<tui::KeyMsg>()) {
    return {std::move(m), {}};
  }
  const std::string_view key = tui::KeyName(msg);
  if (m.confirming) {
    if (key == "y" || key == "Y") {
      // The cursor is in range here: confirming is set only by Enter on a non-empty list, and no
      // key moves the cursor while the question is up. std::move is only a cast, so m.profiles can
      // still be read while the message is made.
      return {std::move(m), tui::Send(ProfileSelectMsg{m.action, m.profiles[m.cursor]})};
    }
    return {std::move(m), tui::Send(FormCancelMsg{})};
  }
  // As an int, an empty list gives count - 1 = -1 and the cursor stays at 0; an unsigned size
  // would wrap round. With three profiles the cursor stops at 2.
  const int count = static_cast<int>(m.profiles.size());
  if (key == "up" || key == "k") {
    if (m.cursor > 0) {
      --m.cursor;
    }
  } else if (key == "down" || key == "j") {
    if (m.cursor < count - 1) {
      ++m.cursor;
    }
  } else if (key == "esc") {
    return {std::move(m), tui::Send(FormCancelMsg{})};
  } else if (key == "enter" && count > 0) {
    if (m.action == MenuAction::kRemoveProfile) {
      m.confirming = true;
      return {std::move(m), {}};
    }
    return {std::move(m), tui::Send(ProfileSelectMsg{m.action, m.profiles[m.cursor]})};
  }
  return {std::move(m), {}};
}

std::string ProfileSelectorModel::View() const {
  std::string out = styles::kTitle.Render(" " + title + " ") + "\n\n";
  if (profiles.empty()) {
    return out + "  No profiles found.\n" + styles::kHint.Render("\n  Press Esc to go back");
  }
  if (confirming) {
    out += console::Sprintf("  Remove profile '%s' and delete its keys? [y/N]\n", profiles[cursor]);
    return out + styles::kHint.Render("  y: remove • any other key: back to the menu");
  }
  out += "  Select a profile:\n\n";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const bool on = static_cast<int>(i) == cursor;
    out += text::Sprintf("  %s%s\n", on ? "▸ " : "  ",
                         on ? styles::kSelectedName.Render(console::Safe(profiles[i]))
                            : styles::kPending.Render(console::Safe(profiles[i])));
    out += text::Sprintf("      %s\n", styles::kSubtitle.Render(details[i]));
  }
  return out + "\n" + styles::kHint.Render("  ↑/↓: navigate • Enter: select • Esc: back");
}

}  // namespace quorvane::setupcli
