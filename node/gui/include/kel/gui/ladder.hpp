#pragma once
// Ladder: the scan-type handler of step scans ("ladder" in dict_kel_core).
// It binds a ROUTER at detector.ip:detector.port, stores each scan that a
// detector node or merger sends there into a fresh storage object (scan type
// "ladder", detector.scan.count frames; a start that fails leaves no file),
// answers each stop with the JSON text {"stop": "ok"} once the scan's files
// are closed, or {"stop": "error", "error": "<what each file holds>"} when
// they were not written whole (a full disk, a file removed or cut under the
// node) or the scan's start failed, and returns every scan message to its
// caller. A collect or stop of a scan a newer start replaced, or of an
// earlier run of a scan that started again over another connection
// (ReplacedScans), is stored nowhere and gives null; such a stop closes
// nothing and is answered {"stop": "error", "error": "scan <id> was replaced
// by a newer start: nothing stored"}. A stop outside a scan repeats the
// answer of the last stop when it names that scan (or none) and no collect
// came outside a scan since; any other is the stop of a scan ladder did not
// store: {"stop": "error", "error": "scan <id> was not stored: ..."}.
#include <cstdint>
#include <memory>
#include <string>

#include "kel/fabric/replaced_scans.hpp"
#include "kel/fabric/unstored_stops.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/gui/calls.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/storage/storage.hpp"

namespace kel::ladder {

class Ladder : public gui::ScanHandler {
public:
    // `conf` is accepted and not read: the detector section is read from the
    // settings file itself. Throws when detector.scan.count is missing or the
    // address cannot be bound.
    explicit Ladder(const Value& conf = Value());
    Value init() override { return Value(); }
    // Handles one message. A collect beyond `count` frames of the scan throws
    // "detector send frame more than count" and is not stored.
    Value recv(std::int64_t count = 1) override;

    DetectorParser detector;
    Worker worker;
    std::int64_t count;
    std::int64_t index = 0;                // collects stored in the current scan
    std::unique_ptr<StorageData> storage;  // the current scan, from its start to its stop

private:
    std::string start_failure_;  // why the last start failed, until its stop is answered
    UnstoredStops unstored_;     // the last stop answered, and collects outside a scan since
    ReplacedScans replaced_;     // the scans newer starts replaced, and their late records
};

}  // namespace kel::ladder
