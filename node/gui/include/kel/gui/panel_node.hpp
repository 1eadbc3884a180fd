#pragma once
// PanelNode: the GUI command node that acknowledges a gui_scan_start with the
// encoded record {ret: "gui_scan_start_ok"}, answers no stop, and lets a
// detector start carry its own scan_type and extra.
#include "kel/gui/calls.hpp"
#include "kel/gui/panel_core.hpp"

namespace kel::panel {

class PanelNode : public gui::Node {
public:
    // Binds a ROUTER at guiParser()'s gui.ip and gui.port.
    PanelNode() : core(gui::CommandNode::Variant::Plain) {}
    Value recv(std::int64_t count = 1) override { return core.recv(count); }
    void close() override { core.close(); }

    gui::CommandNode core;  // index, scan_type, gui_extra
};

}  // namespace kel::panel
