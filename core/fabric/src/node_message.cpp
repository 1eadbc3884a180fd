/*
 * Turns a routed message into a NodeMessage, or gives nothing. It checks for exactly two frames,
 * decodes the second into a record, and requires a map whose "type" is text. At the first check
 * that fails it logs one error line naming the cause and returns nullopt.
 */
#include "kel/fabric/node_message.hpp"

#include "kel/codec.hpp"

namespace kel {

std::optional<NodeMessage> read_node_message(const Routed& message, const std::string& name, logging::Logger& log) {
    const std::vector<Bytes>& frames = message.frames;
    if (frames.size() != 2) {
        log.error(name + ": message of " + std::to_string(frames.size()) +
                  " frames ignored (expected a sender identity and one encoded record)");
        return std::nullopt;
    }
    // The record and kind start empty and are filled only once decoding and the checks pass;
    // decode reads the frame held in m.
    NodeMessage m{message.from, frames[0], frames[1].buf, Value(), {}};
    try {
        m.record = decode(m.frame);
    } catch (const std::exception& e) {
        log.error(name + ": undecodable message of " + std::to_string(m.frame.size()) + " bytes ignored: " + e.what());
        return std::nullopt;
    }
    if (log.is_enabled_for(logging::DEBUG)) log.debug(name + ": received " + repr(m.record));
    if (!m.record.is_map()) {
        log.error(name + ": message ignored: a " + m.record.kind_name() + ", not a record with a 'type'");
        return std::nullopt;
    }
    const Value& type = m.record.get("type");
    if (!type.is_text()) {
        log.error(name + ": message ignored: its 'type' is " + (type.is_null() ? "missing" : "not a text: " + repr(type)));
        return std::nullopt;
    }
    m.kind = type.as_text();
    return m;
}

}  // namespace kel
