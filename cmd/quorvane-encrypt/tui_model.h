// The state of quorvane-encrypt's full-screen interface: a value the event loop copies on every update. It
// asks for the recipient when none was given, looks up the recipient's keys beside the loop, offers a menu
// when there are several, encrypts beside the loop, then reveals the steps one per tick before the result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/quorvane-encrypt/request.h"
#include "internal/console/job_screen.h"
#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"
#include "platform/tui/cmd.h"
#include "platform/tui/input.h"
#include "platform/tui/msg.h"
#include "platform/tui/pending.h"
#include "platform/tui/spinner.h"
#include "platform/tui/steps.h"

namespace quorvane::encrypt {

enum class EncryptPhase { kRecipient = 0, kResolving = 1, kKeyMenu = 2, kEncrypting = 3, kResult = 4 };

// KeysResolvedMsg is what the key lookup gives back.
struct KeysResolvedMsg {
  std::vector<encryptor::RecipientKey> keys;
  std::optional<errors::Error> err;
};

// EncryptDoneMsg is what the encryption gives back.
struct EncryptDoneMsg {
  std::string enc_path;
  std::string meta_path;
  std::optional<errors::Error> err;
};

// EncryptJob is what the encryption command is given.
struct EncryptJob {
  std::string document;
  std::string recipient;
  std::string key_id;
  std::string output;
  std::string profile;
};

// ResolveKeys turns the recipient into its DID, fetches the DID document (10 s) and lists its encryption
// keys. Failures: those of ResolveRecipient and DIDToURL, "failed to fetch DID document: %v", "no encryption
// keys found for %s". It prints nothing.
KeysResolvedMsg ResolveKeys(const std::string& recipient);

// RunEncryptJob encrypts with the routine's progress lines sent to a sink of their own, so that nothing is
// printed over the interface, and with no console to ask (the interface always names the key).
EncryptDoneMsg RunEncryptJob(const EncryptJob& job);

// What the model reaches outside itself; tests replace the first two.
struct EncryptTUIDeps {
  std::function<KeysResolvedMsg(const std::string&)> resolve = ResolveKeys;
  std::function<EncryptDoneMsg(const EncryptJob&)> encrypt = RunEncryptJob;
  // The encryption is waited for before the program exits, so a quit never leaves half a file behind.
  std::shared_ptr<tui::PendingWork> pending = std::make_shared<tui::PendingWork>();
};

class EncryptTUIModel {
 public:
  tui::Cmd Init() const;
  std::pair<EncryptTUIModel, tui::Cmd> Update(const tui::Msg& msg) const;
  std::string View() const;
  // ShowsTop: the key menu opens at its first keys, however long it is.
  bool ShowsTop() const { return phase == EncryptPhase::kKeyMenu; }

  std::string file_path;
  std::string recipient;
  std::string key_id;
  std::string profile;
  std::string output;  // --out; empty: the default names
  EncryptPhase phase = EncryptPhase::kRecipient;
  tui::Spinner spinner;
  tui::TextInput text_input;
  std::vector<encryptor::RecipientKey> keys;
  std::string typed;  // the digits of a key's number typed so far in the key menu
  std::string enc_path;
  std::string meta_path;
  std::optional<errors::Error> err;
  tui::StepList steps;
  bool all_done = false;
  bool quitting = false;
  int width = 0;
  EncryptTUIDeps deps;

 private:
  friend EncryptTUIModel NewEncryptTUIModel(const Request& request, EncryptTUIDeps deps);
  tui::Cmd ResolveCmd() const;
  // EncryptCmd is counted in deps.pending from the moment it is made.
  tui::Cmd EncryptCmd() const;
  tui::Cmd StartResolving();
  tui::Cmd StartEncrypting(std::string chosen_key);
  void FillSteps();
  std::string Body() const;
};

// NewEncryptTUIModel fills the model from the request and picks the first phase: the recipient input, the
// key lookup, or (recipient and key given) the encryption itself.
EncryptTUIModel NewEncryptTUIModel(const Request& request, EncryptTUIDeps deps = {});

}  // namespace quorvane::encrypt
