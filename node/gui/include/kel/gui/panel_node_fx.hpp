#pragma once
// PanelNode_fx: the GUI command node that stores each scan itself. Every
// gui_scan_start makes a fresh storage object; the detector's start opens it
// (a start that fails leaves no file), each collect is stored (a collect
// with no opened scan, before its start or after its stop, is an error to
// the caller), the first stop closes it and, with the computing centre
// enabled, reports the scan (Kafka record, file mode of every file the scan
// wrote). A scan whose files were not written whole (a full disk, a file
// removed or cut under the node) is answered "<type>_error: <what each file
// holds>" and reported nowhere. A stop of a scan it did not store (collects
// came with no opened scan to take them since the gui_scan_start or the
// scan's stop, or the stop names another scan than the one stored) is
// answered "<type>_error: scan <id> was not stored: ..." (UnstoredStops);
// so is a stop that names another scan than the open one, which stays open
// (its later collects are stored, and its own stop closes it).
// Replies are text frames. A collect or stop of a scan that a
// newer detector start has replaced is dropped and counted, one WARNING per
// scan (ReplacedScans), never stored with the newer scan: recv gives null for
// it, and such a stop is answered "detector_scan_stop_error: ...".
//
// The Kafka record is handed to a producer of its own and the stop returns
// at once; the next calls of recv follow its delivery while they wait for a
// message, so a broker that does not answer never holds a command. A record
// that was not delivered (within KEL_KAFKA_TIMEOUT_MS) is the failure of the
// recv call that finds it out, which then reads no message (the next call
// does). close gives a record still on its way until its one deadline
// (KEL_EXIT_FLUSH_MS from the close, or from the SIGTERM that ends the host
// process) to be delivered: a live broker gets it; what is left then is given
// up, counted in one ERROR.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kel/fabric/replaced_scans.hpp"
#include "kel/fabric/unstored_stops.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/gui/calls.hpp"
#include "kel/gui/panel_core.hpp"
#include "kel/kafka_send.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/storage/storage.hpp"

namespace kel::panel_fx {

class PanelNode : public gui::Node {
public:
    // Reads the gui and computerCenter sections now and binds a ROUTER at gui.ip:gui.port.
    PanelNode();
    Value recv(std::int64_t count = 1) override;
    void close() override;

    GUIParser gui;
    ComputerCenterParser computerCenter;
    Worker worker;
    std::int64_t index = 0;
    Value scan_type;
    Value scan_id;
    Value gui_extra;
    std::unique_ptr<StorageData> storage;  // the scan of the last gui_scan_start

    // Where the storage object of the last gui_scan_start stands.
    enum class Scan { None, Prepared, Opened, OpenFailed, Closed };
    Scan scan() const { return scan_; }

private:
    Value on_gui_scan_start(gui::Received& in);
    Value on_scan_start(Value& message);
    Value on_collect(Value& message);
    Value on_stop(gui::Received& in, const std::string& type);
    // The folder of the scan's last file and its name as really written,
    // relative to that folder (sub-folders of the name kept), else the
    // storage object's kept folder and name (null when it has none).
    std::pair<Value, Value> written_name() const;
    void stamp(Value& message) const;

    // Waits until a message can be read, following the records on their way
    // meanwhile; throws the failure of a record found not delivered.
    void wait_for_message();

    Scan scan_ = Scan::None;
    std::string open_failure_;
    std::string stop_failure_;  // what the stop found wrong with the scan's files
    Value gui_scan_id_;         // the scan_id of the last gui_scan_start
    UnstoredStops unstored_;  // the scan's stop, and collects no opened scan took since
    ReplacedScans replaced_;  // the scans newer starts replaced, and their late records
    std::vector<std::unique_ptr<kafka::Delivery>> deliveries_;  // scan records on their way
};

}  // namespace kel::panel_fx
