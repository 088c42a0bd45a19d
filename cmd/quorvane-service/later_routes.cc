// The stand-in for POST /sync, whose handler comes with the member sync loop: it answers 500 with an error
// object until then. The signing and verification handlers live in sign_route.cc, verify_routes.cc and
// verify_email.cc.
#include "cmd/quorvane-service/later_routes.h"

#include "cmd/quorvane-service/api.h"

namespace quorvane::service {

void HandleSync(const ServiceState&, https::Request&, https::Response& res) {
  JsonErr(res, "/sync is not available in this build", 500);
}

}  // namespace quorvane::service
