#include "cmd/quorvane-service/verify_settings.h"


namespace quorvane::service {

bool AuditRequested(const https::Request& req, bool flag) {
  if (flag) {
    return true;
  }
  std::string value(req.Query("audit"));
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return value == "1" || value == "yes" || value == "true";
}

}  // namespace quorvane::service
