// Header names compared as HTTP compares them: ASCII letters without regard to case.
#pragma once

#include <string_view>

namespace quorvane::http {

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quorvane::http
