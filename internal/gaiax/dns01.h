// The DNS-01 step of an ACME order, answered by hand: the record is printed, public DNS is polled until it
// shows, and the user may press Enter to go on without waiting.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/console/shared_reader.h"
#include "platform/errors/errors.h"
#include "internal/gaiax/context.h"

namespace quorvane::gaiax {

// DNSSolver puts a TXT record in place for a challenge (Present) and lets it go again (CleanUp).
class DNSSolver {
 public:
  virtual ~DNSSolver() = default;
  virtual errors::Status CleanUp(const Context& ctx, std::string_view name, std::string_view value) = 0;
  virtual errors::Status Present(const Context& ctx, std::string_view name, std::string_view value) = 0;
};

// DefaultDNS01Resolvers are the public recursive resolvers asked when none are given ("address:port").
std::vector<std::string> DefaultDNS01Resolvers();

// ManualDNSSolver prints the record to add to `out` (flushed after every write, so a script reading a pipe
// sees it at once) and polls `resolvers` until every one of them shows it, the limit passes (an error), the
// user sends a line on `in` (the program's shared reader, so that the line never goes astray), or the
// context ends.
class ManualDNSSolver : public DNSSolver {
 public:
  std::ostream* out = nullptr;                 // none: nothing is printed
  console::SharedLineReader* in = nullptr;     // none: only DNS ends the wait
  std::vector<std::string> resolvers;          // empty: DefaultDNS01Resolvers
  std::chrono::nanoseconds timeout{0};         // how long to poll; zero: 30 minutes
  std::chrono::nanoseconds interval{0};        // between two polls; zero: 15 s
  std::chrono::milliseconds question_timeout{0};  // of one DNS question; zero: 5 s

  errors::Status CleanUp(const Context& ctx, std::string_view name, std::string_view value) override;
  errors::Status Present(const Context& ctx, std::string_view name, std::string_view value) override;

 private:
  void Print(std::string_view text) const;
};

// LookupCNAME asks `resolver` for the CNAME of `name`: its target without the final ".", or empty when
// the exchange fails or the answer holds none.
std::string LookupCNAME(std::string_view name, std::string_view resolver, std::chrono::milliseconds timeout);

// TXTVisible tells whether every resolver, asked in order, answers a TXT record of `name` whose character
// strings joined make `value`; a failed exchange counts as not visible.
bool TXTVisible(std::string_view name, std::string_view value, const std::vector<std::string>& resolvers,
                std::chrono::milliseconds timeout);

}  // namespace quorvane::gaiax
