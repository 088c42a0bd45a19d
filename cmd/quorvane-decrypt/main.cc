// quorvane-decrypt: decrypts one encrypted document with the key of the matching profile, or with --key a
// private key file.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvane-decrypt/decide.h"
#include "cmd/quorvane-decrypt/direct.h"
#include "cmd/quorvane-decrypt/present.h"
#include "cmd/quorvane-decrypt/request.h"
#include "cmd/quorvane-decrypt/run.h"
#include "cmd/quorvane-decrypt/tui.h"
#include "cmd/quorvane-decrypt/verbose_report.h"
#include "internal/cliargs/reorder.h"
#include "internal/console/console.h"
#include "internal/console/error_line.h"
#include "internal/console/prompt.h"
#include "internal/console/safe_text.h"
#include "internal/encryptor/names.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/flag/flag.h"

using namespace quorvane;

// Settles the request step by step: flags, argument count, the pair of .enc and .meta paths, then
// the mode. Each step may end the run with its own exit status, and the later ones rely on
// enc_path already naming the encrypted file. Exactly one of the raw, TUI and presenter paths then
// runs and supplies the exit status.
int main(int argc, char** argv) {
  (void)files::RemoveTempFilesOnSignals();  // an interrupted run leaves no partial output behind
  decrypt::Request request;
  bool version = false;
  flag::Set flags(std::string(decrypt::kProgram));
  flags.StringVar(&request.key, "key", "", "X25519 private key PEM file (bypass profile detection)");
  flags.StringVar(&request.profile, "profile", "", "profile name to use for decryption");
  flags.StringVar(&request.meta, "meta", "", "explicit .meta file path (default: auto-detect)");
  flags.StringVar(&request.out, "out", "", "output directory (default: same as .enc file)");
  flags.BoolVar(&request.tui, "tui", false, "interactive terminal UI (default when run in a terminal)");
  flags.BoolVar(&request.no_tui, "no-tui", false, "plain text output even in a terminal");
  flags.BoolVar(&request.verbose, "verbose", false, "show detailed decryption steps");
  // Shares its variable with --verbose, so the code below has one field to test.
  flags.BoolVar(&request.verbose, "v", false, "show detailed decryption steps (shorthand for --verbose)");
  flags.BoolVar(&version, "version", false, "print version and exit");
  flags.SetUsage([&flags](std::ostream& out) {
    out << "Usage: quorvane-decrypt <file.enc> [flags]\n\nFlags:\n";
    flags.PrintDefaults();
  });

  // A value here means the run is over and carries its status; an empty one means carry on.
  if (auto exit_status = cliargs::ParseCommandLine(flags, argc, argv)) {
    return *exit_status;
  }
  // Comes before the argument checks so that --version works without a file.
  if (version) {
    std::cout << console::Sprintf("quorvane-decrypt v%s\n", decrypt::kVersion);
    return 0;
  }
  if (auto exit_status = cliargs::RefuseExtraArguments(flags, decrypt::kProgram, 1, "one encrypted file")) {
    return *exit_status;
  }
  if (flags.NArg() == 0) {
    flags.Usage();
    // argc is 1 only when nothing at all was typed after the program name; with a flag but no
    // file, the usage is printed and the program exits without waiting.
    if (argc == 1) {
      console::HoldForExit();  // started from a double-click: keep the window open
    }
    return 1;
  }
  request.enc_path = flags.Arg(0);
  if (auto enc = decrypt::EncryptedFileFor(request.enc_path)) {
    // Must run before enc_path is overwritten below, since the .meta path the user gave is held
    // only there. An explicit --meta is kept.
    if (request.meta.empty()) {
      request.meta = request.enc_path;
    }
    if (!files::Exists(*enc)) {
      console::PrintErrorf("encrypted file not found: %s\nThe .meta file only describes the encryption — the "
                           ".enc file must sit beside it to decrypt.",
                           *enc);
      return 1;
    }
    request.enc_path = *enc;
  }

  const bool tui = decrypt::UseTUI(request, console::IsTerminal(STDOUT_FILENO), console::Interactive());
  // Looks beside the final enc_path, after any switch from .meta to .enc. A path in request.meta
  // counts as a description without a check that it exists.
  const bool described =
      !request.meta.empty() || files::Exists(encryptor::MetaPathFor(request.enc_path));
  // Tested before tui, so the raw form wins whenever UseRaw accepts the request, even if tui is
  // true.
  if (decrypt::UseRaw(request, tui, described)) {
    if (request.verbose) {
      decrypt::PrintHeader(std::cout);
      decrypt::PrintRawInputs(std::cout, request);
      // RunDirect may report on standard error; flushing first keeps the header ahead of that
      // message.
      std::cout << std::flush;
    }
    return decrypt::RunDirect(request.enc_path, request.key, request.out);
  }
  if (tui) {
    return decrypt::RunDecryptTUI(request);
  }
  // Both factories return the same pointer type, which lets the conditional choose between them;
  // presenter keeps ownership until RunDecrypt returns.
  auto presenter = request.verbose ? decrypt::NewVerbosePresenter() : decrypt::NewPlainPresenter();
  return decrypt::RunDecrypt(request, *presenter);
}
