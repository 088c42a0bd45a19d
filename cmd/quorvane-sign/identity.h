// What quorvane-sign shows when it is started without a document: the installation's signing identities.
#pragma once

namespace quorvane::sign {

// ShowSigningIdentity prints the overview on standard output: the e-mail map, the active profile and the
// usage line, or that Quorvane is not configured.
void ShowSigningIdentity();

}  // namespace quorvane::sign
