// Forwards the core's log records to Python's logging module.
#pragma once

namespace runbelt::py {

// Imports logging and installs the bridge as the process's log sink. Returns
// false with an exception set on failure.
bool install_log_bridge();

}  // namespace runbelt::py
