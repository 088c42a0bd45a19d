// The API server's routes and the small endpoints: /auth-token, /health, /plugins, /did, /resolve-did and
// /cleanup, with the JSON reply helpers every handler uses.
#pragma once

#include <string_view>

#include "cmd/quorvane-service/state.h"
#include "platform/https/https.h"
#include "platform/json/value.h"

namespace quorvane::service {

// JsonResp answers 200 with `v` as compact JSON ("<", ">", "&" escaped) and a closing line feed. Objects
// are written in their order: build them from maps, or with their keys sorted.
void JsonResp(https::Response& res, const json::Value& v);
// JsonRespTaking answers as JsonResp does, with the same bytes, taking `v` over: a large reply (a file name
// sent back may be as large as the body it came in) is written as it goes out instead of held twice, as the
// value and as its text.
void JsonRespTaking(https::Response& res, json::Value v);
// JsonErr answers `status` with {"error": message}.
void JsonErr(https::Response& res, std::string_view message, int status);

// RegisterAPIRoutes adds the thirteen routes in their order. `state` must outlive the router.
void RegisterAPIRoutes(https::Router& router, const ServiceState& state);

void HandleAuthToken(const ServiceState& state, https::Request& req, https::Response& res);
void HandleHealth(const ServiceState& state, https::Request& req, https::Response& res);
void HandlePlugins(const ServiceState& state, https::Request& req, https::Response& res);
void HandleGetDID(const ServiceState& state, https::Request& req, https::Response& res);
void HandleResolveDID(const ServiceState& state, https::Request& req, https::Response& res);
void HandleCleanup(const ServiceState& state, https::Request& req, https::Response& res);

}  // namespace quorvane::service
