// The API routes of signing and the verifications, with their body limits (POST /sync is in sync.h).
#pragma once

#include <cstddef>

#include "cmd/quorvane-service/state.h"
#include "platform/https/https.h"

namespace quorvane::service {

inline constexpr std::size_t kSignBodyLimit = std::size_t{10} << 20;
inline constexpr std::size_t kVerifyAttachmentBodyLimit = std::size_t{10} << 20;
inline constexpr std::size_t kVerifyEmailBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kVerifyDIDBodyLimit = std::size_t{1} << 20;

void HandleSign(const ServiceState& state, https::Request& req, https::Response& res);
void HandleVerifyEmail(const ServiceState& state, https::Request& req, https::Response& res);
void HandleVerifyAttachment(const ServiceState& state, https::Request& req, https::Response& res);
void HandleVerifyDID(const ServiceState& state, https::Request& req, https::Response& res);

}  // namespace quorvane::service
