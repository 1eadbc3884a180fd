#pragma once
// What the GUI command nodes share: reading one whole message at the ROUTER
// endpoint, the progress and unexpected-message lines, the stamp, and the
// command node of the two plain variants (PanelNode, PanelNode_b).
#include <cstdint>

#include "kel/fabric/worker.hpp"
#include "kel/gui/calls.hpp"
#include "kel/value.hpp"

namespace kel::gui {

struct Received {
    PeerConnection from;  // the connection it came over
    Bytes identity;       // where a reply reaches the sender's live connection (from.reply_to())
    Value record;         // a record with a `type`
};

// Waits for a message in a poll (in slices: no receive waits blind, and a
// signal ends no wait), then reads it whole (every frame, so an odd message
// never shifts the next read): the sender's identity, then exactly one payload frame holding
// one encoded record with a `type`. Throws DecodeError for another frame
// count or a payload that does not decode, TypeError for a value that is no
// record and KeyError for a record without `type`; the message is consumed.
Received receive_message(Worker& worker);

// "vup: kel recv <index>th <type>" on standard output.
void print_progress(std::int64_t index, const Value& record);
// "!!! detector send unexpected messages:  <record>" on standard output.
void print_unexpected(const Value& record);
// The record's `type` when it is a text, otherwise the empty text.
std::string kind_of(const Value& record);

// The plain command node; Variant::B answers with text frames, answers stops
// and takes nothing from a detector start.
class CommandNode {
public:
    enum class Variant { Plain, B };

    // Binds a ROUTER at guiParser()'s ip and port.
    explicit CommandNode(Variant variant);

    Value recv(std::int64_t count = 1);
    void close();

    std::int64_t index = 0;
    Value scan_type;
    Value gui_extra;

private:
    void stamp(Value& record, bool with_index) const;

    Variant variant_;
    Worker worker_;
};

// A GUI command node of one of the two plain variants.
template <CommandNode::Variant V>
class PlainPanelNode : public Node {
public:
    // Binds a ROUTER at guiParser()'s gui.ip and gui.port.
    PlainPanelNode() : core(V) {}
    Value recv(std::int64_t count = 1) override { return core.recv(count); }
    void close() override { core.close(); }

    CommandNode core;  // index, scan_type, gui_extra
};

}  // namespace kel::gui
