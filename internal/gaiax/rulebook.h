// A trust registry's rulebook: the criteria an applicant answers, some with signed declarations.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/gaiax/sign.h"
#include "platform/json/binding.h"
#include "platform/text/time.h"

namespace quorvane::gaiax {

struct Criterion {
  std::string id;
  std::string title;
  std::string text;    // the statement a declaration signs, as the registry wrote it
  std::string method;  // "declaration", "certification", "inherited", or assessed by the officer
  std::string source;  // of a certification: "registration-number", "credential", ...
  bool required = false;
  std::vector<std::string> accepted_types;
  bool name_match = false;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("id", &Criterion::id),
        json::Field("title", &Criterion::title),
        json::Field("text", &Criterion::text),
        json::Field("method", &Criterion::method),
        json::Field("source", &Criterion::source),
        json::Field("required", &Criterion::required),
        json::Field("accepted_types", &Criterion::accepted_types),
        json::Field("name_match", &Criterion::name_match),
    };
  }
};

struct Rulebook {
  std::string id;
  std::string title;
  std::string version;
  std::string description;
  std::string registry;
  std::vector<Criterion> criteria;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("id", &Rulebook::id),
        json::Field("title", &Rulebook::title),
        json::Field("version", &Rulebook::version),
        json::Field("description", &Rulebook::description),
        json::Field("registry", &Rulebook::registry),
        json::Field("criteria", &Rulebook::criteria),
    };
  }
};

// Declare signs the organisation's declaration of one criterion: a "vc+jwt" RulebookDeclaration whose
// subject names the rulebook (registry#id@version), the criterion and its text exactly as the registry
// wrote it, valid for 90 days.
errors::Result<std::string> Declare(const Signer& signer, std::string_view did, const Rulebook& rulebook,
                                    const text::Time& now, const Criterion& criterion);

}  // namespace quorvane::gaiax
