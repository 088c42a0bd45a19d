// Command-line flags as every program of the suite reads them, and as their usage texts describe them:
// "-name value", "-name=value", "--name" alike; booleans take no separate value ("-v", "-v=false"); "--" ends
// the flags; parsing stops at the first positional argument; "-h", "-help" and "--help" print the usage
// listing. A parse error prints its message and the usage listing, and the program exits with status 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::flag {

enum class ParseOutcome { kOk, kHelp, kError };

// ExitStatus is the status a program ends with after a parse that did not give kOk: 0 for help, 2 for an
// error (and 0 for kOk).
int ExitStatus(ParseOutcome outcome);

// Value is what one flag holds. The built-in kinds implement it; a program may add its own through Set::Var.
class Value {
 public:
  virtual ~Value() = default;
  // String is the current value as text; at definition time it is the default the listing shows.
  virtual std::string String() const = 0;
  // Set reads one occurrence on the command line; the error is the reason ("parse error").
  virtual std::expected<void, std::string> Set(std::string_view text) = 0;
  // A boolean flag never takes the following argument as its value.
  virtual bool IsBool() const { return false; }
  // TypeName names the argument in the listing ("int", "string"); empty for none.
  virtual std::string_view TypeName() const { return "value"; }
  // ZeroText is String() of the kind's zero value; a default equal to it is not listed.
  virtual std::string ZeroText() const { return ""; }
  // QuoteDefault lists the default in double quotes (text values).
  virtual bool QuoteDefault() const { return false; }
};

// FlagInfo describes one defined flag.
struct FlagInfo {
  std::string name;
  bool is_bool = false;
  std::string usage;
  std::string default_value;  // the value's text when it was defined
};

class Set {
 public:
  explicit Set(std::string program_name);
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // The definers store the value in the set and give a reference that stays valid as long as the set.
  bool& Bool(std::string name, bool value, std::string usage);
  std::string& String(std::string name, std::string value, std::string usage);
  std::int64_t& Int(std::string name, std::int64_t value, std::string usage);
  // IntIn is an Int that only takes values from `min` to `max`; another is a parse error ("value out of
  // range"), so a number that would not fit where it goes never reaches the program.
  std::int64_t& IntIn(std::string name, std::int64_t value, std::int64_t min, std::int64_t max, std::string usage);
  std::uint64_t& Uint(std::string name, std::uint64_t value, std::string usage);
  double& Float64(std::string name, double value, std::string usage);
  std::chrono::nanoseconds& Duration(std::string name, std::chrono::nanoseconds value, std::string usage);
  // Strings is repeatable: each occurrence appends its value.
  std::vector<std::string>& Strings(std::string name, std::string usage);

  // The *Var forms store into the caller's variable (set to `value` now), so that two names such as "v" and
  // "verbose" can share one.
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void IntVar(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void UintVar(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage);
  void Float64Var(double* p, std::string name, double value, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);
  // StringsVar appends to what *p already holds, which is listed as the default.
  void StringsVar(std::vector<std::string>* p, std::string name, std::string usage);
  void Var(std::unique_ptr<Value> value, std::string name, std::string usage);

  // Parse reads the arguments without the program name. On kHelp or kError the usage (and for an error the
  // message first) has been written to Output(); the program should end with ExitStatus of the outcome.
  ParseOutcome Parse(std::span<const std::string> args);
  // Parse(argc, argv) skips argv[0].
  ParseOutcome Parse(int argc, const char* const* argv);
  bool Parsed() const { return parsed_; }
  // LastError is the message of a failed Parse ("flag needs an argument: -o"), else empty.
  const std::string& LastError() const { return last_error_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  std::size_t NArg() const { return args_.size(); }
  // Arg is the i-th remaining argument, or empty text past the end.
  std::string Arg(std::size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // IsSet tells whether the flag appeared on the command line.
  bool IsSet(std::string_view name) const { return actual_.contains(name); }
  // Visit calls fn for each flag that appeared on the command line, VisitAll for every flag; both by name.
  void Visit(const std::function<void(const FlagInfo&)>& fn) const;
  void VisitAll(const std::function<void(const FlagInfo&)>& fn) const;
  std::optional<FlagInfo> Lookup(std::string_view name) const;
  // All lists every defined flag, by name.
  std::vector<FlagInfo> All() const;

  const std::string& Name() const { return name_; }
  // Output receives the usage and the error messages; standard error unless set.
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const { return *out_; }
  // SetUsage replaces the usage text, which by default is "Usage of <program>:" and PrintDefaults.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // PrintDefaults writes the listing of all flags: "  -name type", then the usage text on the same line
  // after a tab for a short head, else on the next line after four blanks and a tab, then the default when
  // it is not the zero value.
  void PrintDefaults() const;

 private:
  struct Entry {
    std::unique_ptr<Value> value;
    std::string usage;
    std::string default_value;
  };
  using Storage = std::variant<bool, std::string, std::int64_t, std::uint64_t, double, std::chrono::nanoseconds,
                               std::vector<std::string>>;

  template <class T>
  T* Store(T value);
  FlagInfo Info(const std::string& name, const Entry& e) const;
  // ParseOne handles the argument at args_[0]; it gives false when the flags have ended.
  std::expected<bool, ParseOutcome> ParseOne();
  ParseOutcome Fail(std::string message);

  std::string name_;
  std::map<std::string, Entry, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::deque<Storage> storage_;  // a deque keeps the addresses handed out by the definers
  std::vector<std::string> args_;
  std::ostream* out_;
  std::function<void(std::ostream&)> usage_;
  std::string last_error_;
  bool parsed_ = false;
};

// UnquoteUsage gives the argument name and the usage text the listing shows: the first back-quoted word
// of the usage names the argument and loses its quotes ("read `PATH`" gives "PATH" and "read PATH"); else
// the value's type name.
std::pair<std::string, std::string> UnquoteUsage(const Value& value, std::string_view usage);

}  // namespace quorvane::flag
