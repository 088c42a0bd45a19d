/*
 * Turns a question into query bytes and judges the bytes that come back, with ldns doing the
 * encoding and decoding. BuildQuery and ParseReply share no state, so a caller must hand
 * ParseReply the same id and question the query was built from: a reply is matched against these.
 * The ldns objects live inside one call, and what a caller gets is copied out as plain values.
 */
#include "platform/dns/message.h"

#include "platform/dns/ldns_handles.h"
#include "platform/text/format.h"

namespace quorvane::dnsclient {
namespace {

// Text that ldns can't produce becomes an empty string, since a std::string must not be built from
// a null pointer.
std::string RdfText(const ldns_rdf* rdf) {
  LdnsText text(ldns_rdf2str(rdf));
  return text ? std::string(text.get()) : std::string();
}

// The count in the header and the list of parsed records must both be one. A reply without a
// question section is therefore refused, and record 0 exists when it is read below.
bool SameQuestion(const ldns_pkt* pkt, const Question& q) {
  if (ldns_pkt_qdcount(pkt) != 1 || ldns_rr_list_rr_count(ldns_pkt_question(pkt)) != 1) {
    return false;
  }
  const ldns_rr* asked = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
  LdnsRdf want(ldns_dname_new_frm_str(q.name.c_str()));
  return want != nullptr && ldns_rr_get_type(asked) == q.type && ldns_rr_get_class(asked) == q.klass &&
         ldns_dname_compare(ldns_rr_owner(asked), want.get()) == 0;  // names compare without letter case
}

}  // namespace

errors::Result<std::vector<std::uint8_t>> BuildQuery(const Question& q, std::uint16_t id, const QueryFlags& flags) {
  if (q.name.empty()) {
    return errors::Fail("DNS question has an empty name");
  }
  LdnsRdf name(ldns_dname_new_frm_str(q.name.c_str()));
  if (!name) {
    return errors::Failf("%q is not a domain name", q.name);
  }
  LdnsPacket pkt(ldns_pkt_query_new(name.get(), static_cast<ldns_rr_type>(q.type),
                                    static_cast<ldns_rr_class>(q.klass), flags.recursion_desired ? LDNS_RD : 0));
  // Until this check has passed, the name still belongs to its handle, so the failure return frees
  // it.
  if (!pkt) {
    return errors::Fail("ldns_pkt_query_new failed");
  }
  name.release();  // the packet owns the name now
  ldns_pkt_set_id(pkt.get(), id);
  if (flags.edns || flags.dnssec_ok) {
    ldns_pkt_set_edns_udp_size(pkt.get(), flags.udp_payload);
    ldns_pkt_set_edns_version(pkt.get(), 0);
    ldns_pkt_set_edns_do(pkt.get(), flags.dnssec_ok);
  } else {
    // ldns writes an OPT record once a UDP size is set, so zero keeps the query plain DNS.
    ldns_pkt_set_edns_udp_size(pkt.get(), 0);
  }
  std::uint8_t* raw = nullptr;
  std::size_t size = 0;
  const ldns_status st = ldns_pkt2wire(&raw, pkt.get(), &size);
  // Taking the pointer over before the status is looked at frees the buffer on the failure return
  // too.
  LdnsBytes wire(raw);
  if (st != LDNS_STATUS_OK || !wire) {
    return errors::Failf("encoding DNS query: %s", ldns_get_errorstr_by_id(st));
  }
  return std::vector<std::uint8_t>(wire.get(), wire.get() + size);
}

// The verdict starts as kUnparsable and each check moves it on. For id 7, a reply with id 8 is
// kOtherId whatever it asks, and one with id 7 but another name is kOtherQuestion.
ParsedReply ParseReply(std::span<const std::uint8_t> wire, std::uint16_t id, const Question& q) {
  ParsedReply out;
  ldns_pkt* raw = nullptr;
  const ldns_status st = ldns_wire2pkt(&raw, wire.data(), wire.size());
  LdnsPacket pkt(raw);
  if (st != LDNS_STATUS_OK || !pkt) {
    return out;
  }
  // A query has QR clear, so our own message echoed back is refused here although its id fits.
  if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_id(pkt.get()) != id) {
    out.match = Match::kOtherId;
    return out;
  }
  if (ldns_pkt_get_opcode(pkt.get()) != LDNS_PACKET_QUERY || !SameQuestion(pkt.get(), q)) {
    out.match = Match::kOtherQuestion;
    return out;
  }
  out.match = Match::kAnswer;
  out.truncated = ldns_pkt_tc(pkt.get());
  Response& r = out.response;
  // The code is copied, not judged: a SERVFAIL reply to our question is still kAnswer, with rcode
  // 2.
  r.rcode = ldns_pkt_get_rcode(pkt.get());
  r.authenticated_data = ldns_pkt_ad(pkt.get());
  r.authoritative = ldns_pkt_aa(pkt.get());
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  const std::size_t count = answers == nullptr ? 0 : ldns_rr_list_rr_count(answers);
  r.answers.reserve(count);
  // One buffer serves the records in turn. 512 is a starting size, as ldns grows the buffer while
  // writing.
  LdnsBuffer buf(ldns_buffer_new(512));
  for (std::size_t i = 0; i < count; ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    Record rec;
    rec.owner = RdfText(ldns_rr_owner(rr));
    rec.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
    rec.klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
    rec.ttl = ldns_rr_ttl(rr);
    if (buf) {
      // Puts the position back to zero, so that after writing it equals the length of this
      // record's data alone.
      ldns_buffer_clear(buf.get());
      // A record whose data can't be written stays in the list with empty rdata.
      if (ldns_rr_rdata2buffer_wire(buf.get(), rr) == LDNS_STATUS_OK) {
        const std::uint8_t* begin = ldns_buffer_begin(buf.get());
        rec.rdata.assign(begin, begin + ldns_buffer_position(buf.get()));
      }
    }
    r.answers.push_back(std::move(rec));
  }
  return out;
}

std::string RcodeName(int rcode) {
  const ldns_lookup_table* entry = ldns_lookup_by_id(ldns_rcodes, rcode);
  if (entry != nullptr && entry->name != nullptr) {
    return entry->name;
  }
  return text::Sprintf("RCODE%d", rcode);
}

}  // namespace quorvane::dnsclient
