// How a key workflow tells what it does as it goes, and how its failures want to be worded.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"

namespace quorvane::profilekeys {

// Progress is where a workflow writes its lines as it goes: what it did on `out`, warnings on `err`. Every
// line is whole, ends in a line break and has its outside text made safe already.
struct Progress {
  std::ostream& out;
  std::ostream& err;
};

// Heading is the detail of a failure that a front end words under a heading of its own ("Error creating
// archive: <cause>") instead of as "Error: <text>"; the error's cause is what follows the heading.
struct Heading {
  std::string_view text;
};

// HeadedError is the failure `message` over `cause`, worded by a front end as "<heading>: <cause>".
inline std::unexpected<errors::Error> HeadedError(std::string_view heading, errors::Error cause, std::string message) {
  return std::unexpected(errors::TypedWrap(Heading{heading}, std::move(cause), std::move(message)));
}

}  // namespace quorvane::profilekeys
