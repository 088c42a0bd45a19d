#include "cmd/quorvane-setup/tui_form.h"

#include "cmd/quorvane-setup/tui_styles.h"
#include "internal/console/wrap.h"
#include "internal/didcore/resolve.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::setupcli {
namespace {

constexpr std::string_view kYesNoPlaceholder = "y/n";
constexpr std::string_view kTokenPlaceholder = "paste token from dashboard";
constexpr std::string_view kRegistryAPIPlaceholder = "optional, derived from the DID when blank";

bool Mandatory(FieldKind kind) { return kind == FieldKind::kRequired || kind == FieldKind::kSecret; }

tui::TextInput InputFor(const FormField& field) {
  tui::TextInput input;
  if (field.kind == FieldKind::kYesNo) {
    input.placeholder = std::string(kYesNoPlaceholder);
    input.char_limit = 1;
    input.width = kYesNoWidth;
  } else {
    input.placeholder = field.placeholder;
    input.char_limit = kFieldCharLimit;
    input.width = kFieldWidth;
  }
  if (field.kind == FieldKind::kSecret) {
    input.echo = tui::EchoMode::kPassword;
    input.echo_char = "•";
  }
  return input;
}

FormField Field(std::string_view label, std::string_view placeholder, FieldKind kind, std::string_view value = "",
                FieldCheck check = nullptr) {
  return FormField{std::string(label), std::string(placeholder), kind, std::string(value), check};
}

}  // namespace

errors::Status CheckDomain(std::string_view domain) {
  if (auto did = didcore::DIDForDomain(domain); !did) {
    return std::unexpected(std::move(did.error()));
  }
  return {};
}

FormModel NewFormModel(MenuAction action, std::string title, std::string subtitle, std::vector<FormField> fields) {
  FormModel m;
  m.action = action;
  m.title = std::move(title);
  m.subtitle = std::move(subtitle);
  m.fields = std::move(fields);
  for (const FormField& field : m.fields) {
    m.inputs.push_back(InputFor(field));
  }
  m.FocusCurrent();  // Init starts the blinking
  return m;
}

tui::Cmd FormModel::Init() const {
  if (inputs.empty()) {
    return {};
  }
  return inputs[focused].Blink();
}

tui::Cmd FormModel::FocusCurrent() {
  tui::Cmd cmd;
  for (int i = 0; i < static_cast<int>(inputs.size()); ++i) {
    if (i == focused) {
      cmd = inputs[i].Focus();
    } else {
      inputs[i].Blur();
    }
  }
  return cmd;
}

FormValues FormModel::CollectValues() const {
  FormValues values;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string value(text::TrimSpace(inputs[i].Value()));
    if (fields[i].kind == FieldKind::kYesNo && value.empty()) {
      value = fields[i].value;
    }
    values[fields[i].label] = std::move(value);
  }
  return values;
}

std::pair<FormModel, tui::Cmd> FormModel::Update(const tui::Msg& msg) const {
  FormModel m = *this;
  const int n = static_cast<int>(m.inputs.size());
  if (n == 0) {
    return {std::move(m), {}};
  }
  if (const auto* size = msg.Get<tui::WindowSizeMsg>()) {
    m.width = size->width;
    return {std::move(m), {}};
  }
  const std::string_view key = tui::KeyName(msg);
  if (key == "tab" || key == "down") {
    m.focused = (m.focused + 1) % n;
    tui::Cmd cmd = m.FocusCurrent();
    return {std::move(m), std::move(cmd)};
  }
  if (key == "shift+tab" || key == "up") {
    m.focused = (m.focused + n - 1) % n;
    tui::Cmd cmd = m.FocusCurrent();
    return {std::move(m), std::move(cmd)};
  }
  if (key == "esc") {
    m.cancelled = true;
    return {std::move(m), tui::Send(FormCancelMsg{})};
  }
  if (key == "enter") {
    m.error.clear();
    for (int i = 0; i < n; ++i) {
      if (Mandatory(m.fields[i].kind) && text::TrimSpace(m.inputs[i].Value()).empty()) {
        m.focused = i;
        tui::Cmd cmd = m.FocusCurrent();
        return {std::move(m), std::move(cmd)};
      }
    }
    for (int i = 0; i < n; ++i) {
      const std::string value(text::TrimSpace(m.inputs[i].Value()));
      if (m.fields[i].check == nullptr || value.empty()) {
        continue;
      }
      if (auto ok = m.fields[i].check(value); !ok) {
        m.focused = i;
        m.error = ok.error().Text();
        tui::Cmd cmd = m.FocusCurrent();
        return {std::move(m), std::move(cmd)};
      }
    }
    m.submitted = true;
    FormDoneMsg done{.action = m.action, .values = m.CollectValues()};
    return {std::move(m), tui::Send(std::move(done))};
  }
  auto [input, cmd] = m.inputs[m.focused].Update(msg);
  m.inputs[m.focused] = std::move(input);
  return {std::move(m), std::move(cmd)};
}

std::string FormModel::View() const {
  std::string out = styles::kTitle.Render(" " + title + " ") + "\n";
  if (!subtitle.empty()) {
    out += styles::kSubtitle.MarginBottom(1).Render("  " + subtitle) + "\n";
  }
  out += "\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string mark = Mandatory(fields[i].kind) ? styles::kError.Render("*") : std::string(" ");
    const tui::Style& label = static_cast<int>(i) == focused ? styles::kFocusedLabel : styles::kLabel;
    out += text::Sprintf("  %s %s %s\n", mark, label.Render(fields[i].label), inputs[i].View());
  }
  if (!error.empty()) {
    out += "\n" + styles::kError.Render(console::WrapIndent("✗ " + error, width, "  ")) + "\n";
  }
  out += "\n" + styles::kHint.Render("  Tab: next field • Shift+Tab: prev • Enter: submit • Esc: back");
  return out;
}

FormModel NewSelfManagedForm() {
  return NewFormModel(MenuAction::kSelfManaged, "Self-Managed Setup", "Create a fresh DID identity",
                      {Field(labels::kDomain, "e.g. acme.example.com", FieldKind::kRequired, "", CheckDomain),
                       Field(labels::kFullName, "your name", FieldKind::kRequired),
                       Field(labels::kEmail, "contact@acme.example.com", FieldKind::kRequired),
                       Field(labels::kOrganisation, "optional", FieldKind::kOptional),
                       Field(labels::kDNSSEC, kYesNoPlaceholder, FieldKind::kYesNo, "n"),
                       Field(labels::kTrustRegistryDID, "optional, e.g. did:web:registry.example.org",
                             FieldKind::kOptional),
                       Field(labels::kTrustRegistryAPI, kRegistryAPIPlaceholder, FieldKind::kOptional),
                       // A domain whose document exists (here or published) gets a key added, as on the command
                       // line: of this type and name.
                       Field(labels::kKeyType, "if the domain has a DID: department or personal", FieldKind::kOptional),
                       Field(labels::kProfileName, "its name (personal: blank for an id)", FieldKind::kOptional),
                       // An address that could not be checked (silent, unknown, refusing, failing) gets a fresh
                       // document only when the user says nothing is published there yet.
                       Field(labels::kNothingPublished, kYesNoPlaceholder, FieldKind::kYesNo, "n")});
}

FormModel NewManagedForm() {
  return NewFormModel(
      MenuAction::kManaged, "Managed Setup", "Setup from Quorvane web enrollment",
      {Field(labels::kAPIToken, kTokenPlaceholder, FieldKind::kSecret),
       Field(labels::kAccountID, "ID from your enrollment page (e.g. 31852706 or b7e2d9a0c5f1)", FieldKind::kRequired),
       Field(labels::kDNSSEC, kYesNoPlaceholder, FieldKind::kYesNo, "n"),
       Field(labels::kTrustRegistryDID, "optional, business only, e.g. did:web:registry.example.org",
             FieldKind::kOptional),
       Field(labels::kTrustRegistryAPI, kRegistryAPIPlaceholder, FieldKind::kOptional)});
}

FormModel NewProfileForm() {
  return NewFormModel(MenuAction::kAddProfile, "Add Profile", "Add staff or department signing profile",
                      {Field(labels::kKeyType, "department or personal", FieldKind::kRequired),
                       Field(labels::kProfileName, "e.g. finance, hr, or nickname", FieldKind::kRequired),
                       Field(labels::kEmail, "email address", FieldKind::kRequired),
                       Field(labels::kFullName, "signer name", FieldKind::kRequired)});
}

FormModel NewActivateForm() {
  return NewFormModel(MenuAction::kActivate, "Activate Managed Mode", "Enable managed mode on existing DID",
                      {Field(labels::kAPIToken, kTokenPlaceholder, FieldKind::kSecret),
                       Field(labels::kCustomerID, "business UUID", FieldKind::kRequired)});
}

FormModel NewDeployForm() {
  return NewFormModel(MenuAction::kDeploy, "Deploy Department", "Deploy a department signing profile",
                      {Field(labels::kAPIToken, kTokenPlaceholder, FieldKind::kSecret),
                       Field(labels::kCustomerID, "business UUID", FieldKind::kRequired),
                       Field(labels::kProfileName, "e.g. server, api, hr", FieldKind::kRequired),
                       Field(labels::kEmail, "leave blank for default", FieldKind::kOptional)});
}

}  // namespace quorvane::setupcli
