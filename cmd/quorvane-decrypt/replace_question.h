// The question before a decryption replaces a file that is already there: the sender names the document,
// so a file of that name in the output folder is the user's own until they say otherwise.
#pragma once

#include <span>
#include <string>

namespace quorvane::decrypt {

// MayReplace asks on the console whether `existing` may be replaced, keeping them being the default. Without
// a console to ask it is false, and nothing is written or read.
bool MayReplace(std::span<const std::string> existing);

}  // namespace quorvane::decrypt
