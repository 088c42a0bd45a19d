// Stand-ins for the handlers of later_routes.h. Each reads its body as its route says (so an oversized or
// malformed body is refused with the route's own answer) and then reports the route as not built; the file
// that builds a handler replaces its stand-in here.
#include "cmd/quorvane-service/later_routes.h"

#include "cmd/quorvane-service/api.h"
#include "platform/json/reader.h"

namespace quorvane::service {
namespace {

void NotBuilt(https::Response& res, std::string_view route) {
  JsonErr(res, std::string(route) + " is not available in this build", 500);
}

// JsonBody reads the request's JSON object within the route's limit; false after answering 400.
bool JsonBody(https::Request& req, https::Response& res) {
  auto body = req.ReadBody();
  auto value = body ? json::Parse(*body) : errors::Result<json::Value>(std::unexpected(body.error()));
  if (!value || !value->is_object()) {
    JsonErr(res, "Invalid JSON", 400);
    return false;
  }
  return true;
}

}  // namespace

void HandleSign(const ServiceState&, https::Request& req, https::Response& res) {
  if (JsonBody(req, res)) {
    NotBuilt(res, "/sign");
  }
}

void HandleVerifyEmail(const ServiceState&, https::Request& req, https::Response& res) {
  if (JsonBody(req, res)) {
    NotBuilt(res, "/verify-email");
  }
}

void HandleVerifyAttachment(const ServiceState&, https::Request& req, https::Response& res) {
  if (JsonBody(req, res)) {
    NotBuilt(res, "/verify-attachment");
  }
}

void HandleVerifyDID(const ServiceState&, https::Request&, https::Response& res) { NotBuilt(res, "/verify-did"); }

void HandleSync(const ServiceState&, https::Request&, https::Response& res) { NotBuilt(res, "/sync"); }

}  // namespace quorvane::service
