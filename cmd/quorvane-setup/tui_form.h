// The input forms of quorvane-setup's full-screen menu: a title bar, a subtitle and a column of labelled
// one-line inputs, filled in and submitted with Enter (a FormDoneMsg of the values by label) or left with
// Esc (a FormCancelMsg). A form is a value the event loop copies on every update.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quorvane-setup/tui_messages.h"
#include "platform/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/input.h"
#include "platform/tui/msg.h"

namespace quorvane::setupcli {

// The field labels: shown before each input and the keys of the submitted values. The forms and the
// application both name them through these, so that a misspelt label cannot read as an empty value.
namespace labels {
inline constexpr std::string_view kDomain = "Domain";
inline constexpr std::string_view kFullName = "Full Name";
inline constexpr std::string_view kEmail = "Email";
inline constexpr std::string_view kOrganisation = "Organisation";
inline constexpr std::string_view kDNSSEC = "DNSSEC";
inline constexpr std::string_view kTrustRegistryDID = "Trust Registry DID";
inline constexpr std::string_view kTrustRegistryAPI = "Trust Registry API";
inline constexpr std::string_view kAPIToken = "API Token";
inline constexpr std::string_view kAccountID = "Account ID";
inline constexpr std::string_view kKeyType = "Key Type";
inline constexpr std::string_view kProfileName = "Profile Name";
inline constexpr std::string_view kCustomerID = "Customer ID";
inline constexpr std::string_view kNothingPublished = "Nothing Published";
}  // namespace labels

enum class FieldKind {
  kOptional = 0,  // may stay empty
  kRequired = 1,  // must not be empty; marked "*"
  kSecret = 2,    // must not be empty; marked "*"; shown as bullets
  kYesNo = 3,     // one character; when left empty the field's value applies
};

// FieldCheck refuses a value that the operation could only fail on (or, worse, not fail on), so that the
// form keeps it and says why; none accepts every value.
using FieldCheck = errors::Status (*)(std::string_view value);

struct FormField {
  std::string label;
  std::string placeholder;
  FieldKind kind = FieldKind::kOptional;
  std::string value;  // the default of a yes/no field
  FieldCheck check = nullptr;
};

// Input settings by field kind.
inline constexpr int kFieldCharLimit = 256;
inline constexpr int kFieldWidth = 50;
inline constexpr int kYesNoWidth = 10;
inline constexpr int kLabelWidth = 24;

class FormModel {
 public:
  tui::Cmd Init() const;
  std::pair<FormModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;

  // FocusCurrent gives the focus to the input at `focused` and takes it from every other.
  tui::Cmd FocusCurrent();
  // CollectValues gives every field's text trimmed, a yes/no field left empty its default, by label.
  FormValues CollectValues() const;

  MenuAction action = MenuAction::kSelfManaged;
  std::string title;
  std::string subtitle;
  std::vector<FormField> fields;
  std::vector<tui::TextInput> inputs;
  int focused = 0;
  bool submitted = false;
  bool cancelled = false;
  int width = 0;
  std::string error;  // why the last Enter was refused by a field's check; shown under the fields
};

// CheckDomain accepts a domain whose did:web DID resolvers can look up (didcore::DIDForDomain).
errors::Status CheckDomain(std::string_view domain);

// NewFormModel makes one input per field (at least one) and gives the first the focus.
FormModel NewFormModel(MenuAction action, std::string title, std::string subtitle, std::vector<FormField> fields);

FormModel NewSelfManagedForm();
FormModel NewManagedForm();
FormModel NewProfileForm();
FormModel NewActivateForm();
FormModel NewDeployForm();

}  // namespace quorvane::setupcli
