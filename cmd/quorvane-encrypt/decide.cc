/*
 * Chooses between the full-screen and the plain interface, names the form of a recipient text, and
 * asks for a recipient that was not given.
 */
#include "cmd/quorvane-encrypt/decide.h"

#include <iostream>

#include "internal/console/prompt.h"

namespace quorvane::encrypt {

bool UseTUI(const Request& request, bool stdout_is_terminal, bool stdin_is_terminal) {
  if (request.no_tui) {
    return false;
  }
  return request.tui || (!request.verbose && request.out.empty() && stdout_is_terminal && stdin_is_terminal);
}

std::string ClassifyRecipient(std::string_view recipient) {
  // The prefix is matched case-sensitively, so "DID:WEB:acme.example" falls through and, having no
  // @, ends as unknown.
  if (recipient.starts_with("did:web:")) {
    return recipient.find('#') != std::string_view::npos ? "DID with key fragment"
                                                         : "DID (key will be selected from DID document)";
  }
  if (recipient.find('@') == std::string_view::npos) {
    return "unknown";
  }
  return "email → did:web:{domain}";
}

std::string AskRecipient() {
  if (!console::Interactive()) {
    return "";
  }
  // Standard error keeps the prompt out of redirected output.
  std::cerr << "Recipient (email or did:web DID): " << std::flush;
  console::Line line = console::ReadLine();
  return line.ok() ? line.text : "";
}

}  // namespace quorvane::encrypt
