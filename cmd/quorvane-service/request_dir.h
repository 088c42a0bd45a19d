// The folder of one request (the servicefiles package's) and the file-name helpers of the handlers.
#pragma once

#include <string_view>

#include "internal/servicefiles/request_dir.h"

namespace quorvane::service {

using servicefiles::RequestDir;

// FileExtension is the text from the last dot after the last "/" or "\" of `name`, "" when there is none.
std::string_view FileExtension(std::string_view name);


}  // namespace quorvane::service
