// The failure of an OpenSSL call in the words of OpenSSL's error queue. It sits apart from the error value so
// that only what talks to OpenSSL links OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quorvane::errors {

// Which of the queue's reasons a failure gives.
enum class OpenSslReasons {
  kAll,     // every entry, oldest first, joined by "; "
  kOldest,  // the first alone: the root cause (the later entries are the layers that passed it on)
};

// TakeOpenSslReasons empties this thread's OpenSSL error queue and gives its reasons as `which` says; "" when
// it held none.
std::string TakeOpenSslReasons(OpenSslReasons which = OpenSslReasons::kAll);

// OpenSslFailure is the error of a failed OpenSSL call: "call: reasons", or, when the queue holds none, the
// call and `when_none` after it (" failed", ": unknown reason"; nothing by default). It empties the queue.
Error OpenSslFailure(std::string_view call, OpenSslReasons which = OpenSslReasons::kAll,
                     std::string_view when_none = "");

}  // namespace quorvane::errors
