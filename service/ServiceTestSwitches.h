// The switches of the service's test build (LUMOServiceController-test):
// the options ServiceOptions.h lists beside the operator's, which make the
// real program late, failing, silent or lenient so that the host's
// time-outs and failure paths can be tested against it. Only that
// executable and the tests link this; the packaged service does not, and
// refuses the switches as unknown arguments.
//
// Thread safety: a constant.
#pragma once

#include "ServiceOptions.h"

namespace korv::service {

const OptionExtension& testSwitches();

}  // namespace korv::service
