// The request target of a request line, in the forms a server takes: the origin form ("/path?query"), the
// absolute form ("https://host/path?query", which a server must accept though only proxies are sent it),
// and the asterisk form ("*") of a server-wide OPTIONS. The authority form ("host:port") belongs to
// CONNECT through a proxy, which this server is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::https {

struct Target {
  // The path, percent-decoded ("+" stays), without the query; "*" for the asterisk form.
  std::string path;
  // The parameters of the query (all that follows the first "?", later ones among it), in their order,
  // split at "&", names from values at the first "=", decoded with "+" as a blank.
  std::vector<std::pair<std::string, std::string>> query;
};

// ParseTarget reads the target of a request of `method`; none when it is in no form the server takes.
std::optional<Target> ParseTarget(std::string_view method, std::string_view target);

}  // namespace quorvane::https
