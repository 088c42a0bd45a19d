/*
 * Moves flags ahead of positionals, has the flag parser read the result, and turns a parse that
 * ends the run or a surplus argument into an exit status. The flag set decides which words are
 * values, so flags must be defined before parsing. RefuseExtraArguments counts what the parse left
 * in that set, so it comes after ParseCommandLine.
 */
#include "internal/cliargs/reorder.h"

#include <set>
#include <string_view>

#include "internal/console/safe_text.h"

namespace quorvane::cliargs {

std::vector<std::string> Reorder(const flag::Set& flags, std::span<const std::string> args) {
  std::set<std::string, std::less<>> defined;
  std::set<std::string, std::less<>> booleans;
  for (const flag::FlagInfo& f : flags.All()) {
    defined.insert(f.name);
    if (f.is_bool) {
      booleans.insert(f.name);
    }
  }
  std::vector<std::string> out;
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    out.push_back(arg);
    std::string_view name(arg);
    // The size check above guarantees name[1]; "--o" and "-o" both become "o", while "---x"
    // becomes "-x".
    name.remove_prefix(name[1] == '-' ? 2 : 1);
    // An unknown flag claims no value, so the word after it is still judged by itself.
    bool takes_value = name.find('=') == std::string_view::npos && defined.contains(name) &&
                       !booleans.contains(name);
    if (!takes_value) {
      continue;
    }
    if (i + 1 >= args.size()) {
      // The parser reports the missing value; positionals would only hide it.
      return out;
    }
    // The value is taken unseen, so in "-o -- a" the "--" belongs to -o and does not end the
    // flags.
    out.push_back(args[++i]);
  }
  if (!positionals.empty()) {
    out.emplace_back("--");
    out.insert(out.end(), std::make_move_iterator(positionals.begin()), std::make_move_iterator(positionals.end()));
  }
  return out;
}

std::optional<int> ParseCommandLine(flag::Set& flags, int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto outcome = flags.Parse(Reorder(flags, args)); outcome != flag::ParseOutcome::kOk) {
    return flag::ExitStatus(outcome);
  }
  return std::nullopt;
}

std::optional<int> RefuseExtraArguments(const flag::Set& flags, std::string_view program, std::size_t max,
                                        std::string_view what) {
  if (flags.NArg() <= max) {
    return std::nullopt;
  }
  // Arg counts from 0, so Arg(max) is the first extra: with max 1 and "a b" it is "b".
  flags.Output() << console::Sprintf("unexpected argument \"%s\": %s takes %s\n", flags.Arg(max), program, what);
  flags.Usage();
  return flag::ExitStatus(flag::ParseOutcome::kError);
}

}  // namespace quorvane::cliargs
