// The verbose report is not written yet: until it is, --verbose shows the plain result lines.
#include "cmd/quorvane-sign/verbose.h"

namespace quorvane::sign {

std::unique_ptr<Presenter> NewVerbosePresenter() { return NewPlainPresenter(); }

}  // namespace quorvane::sign
