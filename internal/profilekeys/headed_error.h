// How a key workflow's failures want to be worded.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors/errors.h"

namespace quorvane::profilekeys {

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
