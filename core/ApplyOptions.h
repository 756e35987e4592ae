#pragma once
#include "core/LinkOptions.h"
#include "core/frmTolvane.h"

// Link options typed into a loaded window, as an operator would.
namespace tolvane {

// Applies the options to a loaded window as an operator would: types into
// the fields and clicks through the handlers (the change buttons for the
// interval and the time-out, the Tolvane box for the value test). Connect is
// left to ConnectLink. A run-time error of a handler goes to the caller.
void ApplyLinkOptions(const LinkOptions& options, frmTolvaneControls& controls, frmTolvane& logic);
// Ticks Connect, as the operator's click would, when the options ask for it.
void ConnectLink(const LinkOptions& options, frmTolvaneControls& controls);

}  // namespace tolvane
