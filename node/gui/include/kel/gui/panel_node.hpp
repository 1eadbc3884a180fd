#pragma once
// PanelNode: the GUI command node that acknowledges a gui_scan_start with the
// encoded record {ret: "gui_scan_start_ok"}, answers no stop, and lets a
// detector start carry its own scan_type and extra.
#include "kel/gui/panel_core.hpp"

namespace kel::panel {

using PanelNode = gui::PlainPanelNode<gui::CommandNode::Variant::Plain>;

}  // namespace kel::panel
