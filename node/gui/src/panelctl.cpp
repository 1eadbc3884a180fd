/*
 * Client commands that send one encoded record to a node and return its decoded reply, each over a
 * DEALER endpoint made by panelctl::Request. Addresses come from the call's ip and port, or from
 * the gui and storage settings. address_of checks each address before any endpoint is made.
 * kel_req_cmd_gui asks the GUI command node and then the storage node, and merges their map
 * replies.
 */
#include "kel/panelctl.hpp"

#include <optional>

#include "kel/settings/instances.hpp"
#include "request.hpp"

namespace kel {

namespace {

// One request on a fresh endpoint: made (the address checked), used once, closed.
Value request(const panelctl::Address& address, const Value& cmds) {
    panelctl::Request r(address);
    // The endpoint lives only for this call and closes when r goes out of scope.
    return r.exchange(cmds, request_timeout());
}

Value address_request(const Value& kwargs) {
    panelctl::Address address = panelctl::address_of(kwargs.get("ip"), kwargs.get("port"), "request");
    return request(address, kwargs.get("cmds"));
}

panelctl::Address gui_node() { return panelctl::address_of(guiParser().ip, guiParser().port, "GUI command node (gui.ip, gui.port)"); }

panelctl::Address storage_node() {
    return panelctl::address_of(storageParser().ip, storageParser().port, "storage node (storage.ip, storage.port)");
}

}  // namespace

namespace panelctl {

Value with_default_address(const Value& kwargs, std::string_view default_ip, std::string_view default_port) {
    const Value& ip = kwargs.get("ip");
    const Value& port = kwargs.get("port");
    return Map{{"ip", ip.is_null() ? Value(default_ip) : ip},
               {"port", port.is_null() ? Value(default_port) : port},
               {"cmds", kwargs.get("cmds")}};
}

}  // namespace panelctl

Value kel_req_cmd(const Value& kwargs, const List&) { return address_request(kwargs); }

void kel_req_cmd_detector(const Value& kwargs, const List&) {
    // The reply is discarded; errors still propagate.
    address_request(panelctl::with_default_address(kwargs, "0.0.0.0", "6667"));
}

void kel_req_cmd_gui1(const Value& kwargs, const List&) {
    address_request(panelctl::with_default_address(kwargs, "0.0.0.0", "6668"));
}

Value kel_req_cmd_gui(const Value& kwargs, const List&) {
    // Both addresses are read and both endpoints made before anything is sent:
    // a storage address that cannot be used fails the call before the GUI
    // command node has seen the command.
    panelctl::Address gui = gui_node();
    panelctl::Address storage = storage_node();
    const Value& cmds = kwargs.get("cmds");
    const auto timeout = request_timeout();
    panelctl::Request to_gui(gui);
    panelctl::Request to_storage(storage);

    // The storage node is asked only after the GUI node's reply turns out to be a map.
    Value gui_reply = to_gui.exchange(cmds, timeout);
    if (!gui_reply.is_map())
        throw TypeError("the GUI command node's reply is not a map, got " + repr(gui_reply) +
                        "; the storage node was not asked");
    Value storage_reply = to_storage.exchange(cmds, timeout);
    if (!storage_reply.is_map())
        throw TypeError("the storage node's reply is not a map, got " + repr(storage_reply));

    Value merged = Map{};
    for (const auto& [key, value] : gui_reply.as_map()) merged.as_map().set(key, value);
    // Storage keys are set last, so on a shared key the storage node's value wins.
    for (const auto& [key, value] : storage_reply.as_map()) merged.as_map().set(key, value);
    return merged;
}

Value kel_get_current_filelist(const Value&, const List&) {
    return request(storage_node(), Map{{"type", "get_current_filelist"}});
}

}  // namespace kel
