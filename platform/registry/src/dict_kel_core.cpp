/*
 * Keeps the process's scan-type registry as a function-local static, so handler libraries
 * registering from their static initialisers find it constructed whatever the load order.
 */
#include "kel/dict_kel_core.hpp"

namespace kel {

ScanTypeRegistry& dict_kel_core() {
    static ScanTypeRegistry registry;
    return registry;
}

bool register_scan_handler(const std::string& scan_type, gui::HandlerFactory factory) noexcept {
    try {
        // A repeated scan type replaces the earlier factory; a failed allocation is swallowed to
        // keep the noexcept promise.
        dict_kel_core()[scan_type] = std::move(factory);
        return true;
    } catch (...) {
        return false;
    }
}

const gui::HandlerFactory& scan_handler(const std::string& scan_type) {
    const auto& registry = dict_kel_core();
    if (auto it = registry.find(scan_type); it != registry.end()) return it->second;
    std::string known;
    // Joins the names in map order, for example "a, b".
    for (const auto& [name, factory] : registry) known += (known.empty() ? "" : ", ") + name;
    throw KeyError("no scan-type handler '" + scan_type + "' is registered (registered: " +
                   (known.empty() ? "none" : known) + ")");
}

}  // namespace kel
