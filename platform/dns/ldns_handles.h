// Owning handles over ldns objects, one deleter per type, so no path through the client leaks one.
#pragma once

#include <cstdlib>
#include <memory>

// ldns defines bool, true and false as macros unless stdbool.h came first.
#include <stdbool.h>  // NOLINT(modernize-deprecated-headers)

#include <ldns/ldns.h>

#include "platform/handle/handle.h"

namespace quorvane::dnsclient {

using LdnsPacket = std::unique_ptr<ldns_pkt, handle::Deleter<ldns_pkt_free>>;
using LdnsRr = std::unique_ptr<ldns_rr, handle::Deleter<ldns_rr_free>>;
using LdnsRdf = std::unique_ptr<ldns_rdf, handle::Deleter<ldns_rdf_deep_free>>;
using LdnsBuffer = std::unique_ptr<ldns_buffer, handle::Deleter<ldns_buffer_free>>;

// Wire buffers and strings that ldns hands out with malloc.
struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};
using LdnsBytes = std::unique_ptr<std::uint8_t, MallocDeleter>;
using LdnsText = std::unique_ptr<char, MallocDeleter>;

}  // namespace quorvane::dnsclient
