// quorvane-encrypt: encrypts one document for the holder of a did:web DID (or an e-mail domain), or with
// --pub for a bare public key file.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvane-encrypt/decide.h"
#include "cmd/quorvane-encrypt/direct.h"
#include "cmd/quorvane-encrypt/present.h"
#include "cmd/quorvane-encrypt/request.h"
#include "cmd/quorvane-encrypt/run.h"
#include "cmd/quorvane-encrypt/tui.h"
#include "cmd/quorvane-encrypt/verbose_report.h"
#include "internal/cliargs/reorder.h"
#include "internal/console/console.h"
#include "internal/console/error_line.h"
#include "internal/console/prompt.h"
#include "internal/console/safe_text.h"
#include "internal/encryptor/encrypt.h"
#include "platform/files/atomic_file.h"
#include "platform/flag/flag.h"

using namespace quorvane;

// Turns the command line into one encrypt::Request and hands it to one of three runs: direct to a
// key file, the terminal interface, or plain text. The flags fill the request first, then the two
// positional arguments, and the branches are tried in that order, each returning its run's exit
// status. Because --pub is tested first, a direct run never reaches the terminal interface or the
// recipient prompt.
int main(int argc, char** argv) {
  (void)files::RemoveTempFilesOnSignals();  // an interrupted run leaves no partial output behind
  encrypt::Request request;
  bool version = false;
  flag::Set flags(std::string(encrypt::kProgram));
  flags.StringVar(&request.key, "key", "", "pre-select recipient key by fragment ID (skip menu)");
  flags.StringVar(&request.pub, "pub", "", "direct recipient X25519 public key PEM file (bypass DID resolution)");
  flags.StringVar(&request.out, "out", "", "output file path (default: <file>.enc)");
  flags.StringVar(&request.profile, "profile", "", "sender profile name (for .meta)");
  flags.BoolVar(&request.tui, "tui", false, "interactive terminal UI (default when run in a terminal)");
  flags.BoolVar(&request.no_tui, "no-tui", false, "plain text output even in a terminal");
  flags.BoolVar(&request.verbose, "verbose", false, "show detailed encryption steps");
  // Both spellings write the same field, so the rest of the program tests only request.verbose.
  flags.BoolVar(&request.verbose, "v", false, "show detailed encryption steps (shorthand for --verbose)");
  flags.BoolVar(&version, "version", false, "print version and exit");
  flags.SetUsage([&flags](std::ostream& out) {
    out << "Usage: quorvane-encrypt <file> <recipient> [flags]\n"
           "       quorvane-encrypt <file> --pub <key.pub> [flags]\n\n"
           "Recipient: email (alice@example.com) or DID (did:web:example.com)\n\n"
           "Flags:\n";
    flags.PrintDefaults();
  });

  if (auto exit_status = cliargs::ParseCommandLine(flags, argc, argv)) {
    return *exit_status;
  }
  // Tested before the positional arguments are looked at, so --version works without a file or
  // recipient.
  if (version) {
    std::cout << console::Sprintf("quorvane-encrypt v%s\n", encrypt::kVersion);
    return 0;
  }
  if (auto exit_status = cliargs::RefuseExtraArguments(flags, encrypt::kProgram, 2, "one file and one recipient")) {
    return *exit_status;
  }
  // An empty string stands for a missing argument in the checks below. With "a.pdf --pub k.pub"
  // the document is "a.pdf" and the recipient stays empty, which the direct run accepts.
  request.document = flags.Arg(0);
  request.recipient = flags.Arg(1);

  if (!request.pub.empty()) {
    if (request.document.empty()) {
      flags.Usage();
      return 1;
    }
    if (request.verbose) {
      encrypt::PrintHeader(std::cout);
      encrypt::PrintRawInputs(std::cout, request);
      // Pushes the header and inputs out before RunDirect starts, so they come ahead of whatever
      // it reports.
      std::cout << std::flush;
    }
    return encrypt::RunDirect(request.document, request.pub, request.out);
  }
  if (request.document.empty()) {
    flags.Usage();
    // argc counts the program name, so 1 means nothing at all was typed. "quorvane-encrypt
    // --verbose" has argc 2 and exits without holding.
    if (argc == 1) {
      console::HoldForExit();  // started from a double-click: keep the window open
    }
    return 1;
  }

  if (encrypt::UseTUI(request, console::IsTerminal(STDOUT_FILENO), console::Interactive())) {
    // A sender named must be a profile: said before the screen asks anything, as the plain run says it.
    if (auto sender = encryptor::LookUpSender(request.profile); !sender) {
      console::PrintError(sender.error());
      return 1;
    }
    return encrypt::RunEncryptTUI(request);
  }
  // Only the plain run asks here; the terminal interface is handed the request even when its
  // recipient is empty.
  if (request.recipient.empty()) {
    request.recipient = encrypt::AskRecipient();
  }
  auto presenter = request.verbose ? encrypt::NewVerbosePresenter() : encrypt::NewPlainPresenter();
  return encrypt::RunEncrypt(request, *presenter);
}
