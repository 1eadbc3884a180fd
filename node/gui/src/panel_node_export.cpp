// The factory of the library PanelNode, for the host that loads it.
#include "kel/gui/panel_node.hpp"
#include "kel/plugin.hpp"

KEL_EXPORT(PanelNode, kel::gui::NodeFactory([] { return std::unique_ptr<kel::gui::Node>(new kel::panel::PanelNode()); }))
