// The verbose report of quorvane-sign (--verbose, -v): NewVerbosePresenter in present.h.
#pragma once

#include "cmd/quorvane-sign/present.h"
