#pragma once
// PanelNode_b: the GUI command node that acknowledges with text frames
// ("gui_scan_start_ok", "<type>_ok_gui" for both stop kinds) and stamps a
// detector start from the GUI's kept scan_type and extra only.
#include "kel/gui/panel_core.hpp"

namespace kel::panel_b {

using PanelNode = gui::PlainPanelNode<gui::CommandNode::Variant::B>;

}  // namespace kel::panel_b
