// The comparison of the headers an e-mail's signature carries (subject, To, Cc) with the ones a mail add-in
// displays, and the verdict of a valid signature whose headers changed after signing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvane-service/verdict.h"
#include "platform/json/value.h"

namespace quorvane::service {

// HeaderMismatch is one header whose displayed value differs from the signed one.
struct HeaderMismatch {
  std::string field;         // "subject", "to" or "cc"
  std::string signed_value;  // as the payload holds it
  std::string actual;        // as the request gave it
};

// DisplayedHeaders are what the add-in shows; none means the header is not compared.
struct DisplayedHeaders {
  std::string from;
  std::optional<std::string> subject;
  std::optional<std::string> to;
  std::optional<std::string> cc;
};

struct HeaderComparison {
  std::vector<HeaderMismatch> mismatches;  // in the order subject, to, cc
  std::vector<std::string> compared;       // in the order from, subject, to, cc
};

// CompareSignedHeaders compares each header that both the payload (when it is an object, the member a text)
// and the request carry; "from" is listed when both have a sender, which the sender check judges.
HeaderComparison CompareSignedHeaders(const json::Value* payload, const DisplayedHeaders& shown);

// SubjectsEqual compares the texts trimmed of white space at both ends, byte for byte.
bool SubjectsEqual(std::string_view signed_value, std::string_view shown);
// RecipientsEqual holds when both address sets have the same members.
bool RecipientsEqual(std::string_view signed_value, std::string_view shown);
// AddressSet gives the normalised addresses of a comma-separated list, empty ones left out.
std::set<std::string> AddressSet(std::string_view list);
// MismatchSummary names the changed headers: "the subject", "the To recipients" and "the Cc recipients" in
// byte order, joined by ", " and a last " and ".
std::string MismatchSummary(const std::vector<HeaderMismatch>& mismatches);
// ApplyHeaderMismatch turns the verdict of a valid signature into "Modified after signing" when headers
// changed, unless the badge already says not_authentic, inconsistent or unsigned.
void ApplyHeaderMismatch(Reply& reply, const std::vector<HeaderMismatch>& mismatches);

// HeaderMismatchesValue gives the mismatches as the reply lists them: null when there is none.
json::Value HeaderMismatchesValue(const std::vector<HeaderMismatch>& mismatches);

}  // namespace quorvane::service
