/*
 * Builds one kel_spool_to_file record from the caller's values and sends it once to the buffer
 * node, whose address comes from the arguments or from the settings.
 */
#include "kel/buffer/replay_request.hpp"

#include "kel/fabric/command_sender.hpp"
#include "kel/fabric/port.hpp"
#include "kel/settings/instances.hpp"

namespace kel {

namespace {

// A null, an empty text, the text "0" or the integer 0 count as not given; any other value, of
// whatever type, counts as given.
bool given(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_text()) return !v.as_text().empty() && v.as_text() != "0";
    if (v.is_int()) return v.as_int() != 0;
    return true;
}

}  // namespace

void kel_spool_to_file(const Value& scan_id, const Value& filepath_store_dir, const Value& filepath_store_filename,
                       const Value& ip, const Value& port) {
    Value to_ip = ip, to_port = port;
    // Either one missing replaces both, so a given ip is never paired with the port from the
    // settings.
    if (!given(ip) || !given(port)) {
        to_ip = kelSpoolParser().spoolNodeIP;
        to_port = setting_port(kelSpoolParser().spoolNodePort, "buffer.spoolNode.port");
    }
    // Checked after the choice, so a non-text ip from the settings also throws before anything is
    // sent.
    if (!to_ip.is_text()) throw TypeError("the buffer node's address must be a text, not " + repr(to_ip));
    Value command = Map{{"type", "kel_spool_to_file"},
                        {"scan_id", scan_id},
                        {"filepath_store_dir", filepath_store_dir},
                        {"filepath_store_filename", filepath_store_filename}};
    send_record_once(to_ip.as_text(), to_port, command);
}

}  // namespace kel
