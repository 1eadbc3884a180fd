#pragma once
// PanelNode_b: the GUI command node that acknowledges with text frames
// ("gui_scan_start_ok", "<type>_ok_gui" for both stop kinds) and stamps a
// detector start from the GUI's kept scan_type and extra only.
#include "kel/gui/calls.hpp"
#include "kel/gui/panel_core.hpp"

namespace kel::panel_b {

class PanelNode : public gui::Node {
public:
    // Binds a ROUTER at guiParser()'s gui.ip and gui.port.
    PanelNode() : core(gui::CommandNode::Variant::B) {}
    Value recv(std::int64_t count = 1) override { return core.recv(count); }
    void close() override { core.close(); }

    gui::CommandNode core;  // index, scan_type, gui_extra
};

}  // namespace kel::panel_b
