/*
 * Picks the caller's stream or clock when set, else the standard one, anew at each call; a
 * supplied stream must outlive its use.
 */
#include "internal/encryptor/options.h"

#include <iostream>

namespace quorvane::encryptor {

std::ostream& Options::Out() const { return out != nullptr ? *out : std::cout; }
std::ostream& Options::Err() const { return err != nullptr ? *err : std::cerr; }
std::istream& Options::In() const { return in != nullptr ? *in : std::cin; }
text::Time Options::Now() const { return now ? now() : text::Time::Now(); }

}  // namespace quorvane::encryptor
