// The wrappers every request passes before its route: CORS for the extension and local web origins, the
// request log line, and the session-token check.
#pragma once

#include <string>
#include <string_view>

#include "platform/https/https.h"

namespace quorvane::service {

inline constexpr std::string_view kUnauthorizedBody =
    "{\"error\":\"unauthorized \xE2\x80\x94 provide Authorization: Bearer <token> header\"}";

// IsAllowedOrigin admits "chrome-extension://", "moz-extension://" and "safari-web-extension://" with a
// host and nothing after it, and "http(s)://localhost" or "http(s)://127.0.0.1" with an optional port.
bool IsAllowedOrigin(std::string_view origin);

// FromAnotherSite tells whether a request comes from a web page whose origin is not admitted: it carries
// an Origin that is not admitted (a browser sends one with every WebSocket handshake and every CORS
// request, but no Sec-Fetch-Site on a handshake), or a browser marked it as sent for a page of another site
// (Sec-Fetch-Site "cross-site" or "same-site") while it carries no admitted Origin (a page can send such a
// request in no-cors mode, without an Origin and without any token). CORS only hides the reply from the
// page: routes that act on a GET refuse such requests. Clients that send neither header (the plug-ins'
// own code, the test clients, curl) and pages of admitted origins are not concerned.
bool FromAnotherSite(const https::Request& req);

// CorsHeaders sets the CORS headers of a reply to `req`.
void CorsHeaders(const https::Request& req, https::Response& res);
// CorsMiddleware sets the CORS headers on every reply and answers OPTIONS itself (204, no body).
https::Handler CorsMiddleware(https::Handler next);
// RefusedHeads is what a server does with a request head it refuses before any route: the CORS headers on
// its answer, and with `log` the request log line as LoggingMiddleware writes it ("-" for a method or path
// that was never read).
https::Handler RefusedHeads(bool log);
// LoggingMiddleware logs "METHOD PATH STATUS DURATION" after the inner handler returns.
https::Handler LoggingMiddleware(https::Handler next);
// AuthMiddleware lets GET, HEAD and OPTIONS through and wants the session token on everything else.
https::Middleware AuthMiddleware(std::string token);

// CheckAuth: "Authorization: Bearer <token>" or the query parameter token.
bool CheckAuth(const https::Request& req, std::string_view token);

}  // namespace quorvane::service
