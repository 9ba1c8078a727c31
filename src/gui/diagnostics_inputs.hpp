#pragma once
// The values of the running state that the diagnostics report prints.
#include "gui/gui_state.hpp"
#include "gui/services/diagnostics.hpp"

namespace vovere::gui {

// A snapshot of `state` for build_diagnostics_report; it points at the state's error list.
DiagnosticsInputs diagnostics_inputs(const GuiState& state);

}  // namespace vovere::gui
