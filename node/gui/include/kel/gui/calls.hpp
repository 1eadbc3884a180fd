#pragma once
// What the GUI application calls. A GUI command node library exports one
// factory under the name `PanelNode`; a scan-type handler library registers
// its factory in dict_kel_core under its scan-type text when it is loaded.
//
//     kel::UserCodeFile lib("libPanelNode_fx.so");           // keep() it for the process
//     auto make = kel::gui::node_factory_of(lib.names());
//     std::unique_ptr<kel::gui::Node> node = make();         // binds gui.ip:gui.port
//     for (;;) kel::Value result = node->recv();             // one message per call
//     node->close();
//
// Every call runs in the caller's thread and passes its failures to the
// caller as exceptions; after a failed call the next call reads the next message.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kel/value.hpp"

namespace kel::gui {

// A GUI command node: one message per recv, the result for the GUI (null for
// a message it does not pass on). `count` is accepted and has no effect.
class Node {
public:
    virtual ~Node() = default;
    virtual Value recv(std::int64_t count = 1) = 0;
    virtual void close() = 0;
};

// A scan-type handler, made from the whole configuration document (conf_load()).
class ScanHandler {
public:
    virtual ~ScanHandler() = default;
    // Prepares the next scan.
    virtual Value init() = 0;
    // The next result of the scan; null when there is none to pass on.
    virtual Value recv(std::int64_t count = 1) = 0;

    // The caller's flag for an abort or its own end: once it is set, a
    // handler that waits on files ends that wait within a tenth of a second
    // and its recv gives null (the scan at hand is over). The caller clears
    // it before the next scan; the flag outlives the handler.
    void stop_on(std::atomic<bool>& stop) { stop_ = &stop; }

protected:
    std::atomic<bool>* stop_ = nullptr;
};

using NodeFactory = std::function<std::unique_ptr<Node>()>;
using HandlerFactory = std::function<std::unique_ptr<ScanHandler>(const Value& conf)>;

// The name under which a GUI command node library exports its NodeFactory.
inline constexpr const char* kNodeExport = "PanelNode";

// The NodeFactory among a library's exports; throws std::runtime_error when
// it has none.
inline NodeFactory node_factory_of(const std::vector<std::pair<std::string, std::any>>& names) {
    for (const auto& [name, object] : names) {
        if (name != kNodeExport) continue;
        if (const auto* factory = std::any_cast<NodeFactory>(&object)) return *factory;
        throw std::runtime_error(std::string("the export ") + kNodeExport + " is not a kel::gui::NodeFactory");
    }
    throw std::runtime_error(std::string("the library exports no ") + kNodeExport);
}

}  // namespace kel::gui
