#pragma once
// The storage node's user hooks: what a hook plug-in exports.
//
// archiveNode looks both hooks up by name among the .so plug-ins of the
// folder that the top-level configuration key `function` names, afresh at
// every scan start and stop (a plug-in file is loaded once and stays loaded).
// A folder without the name, or no `function` key, runs no hook.
//
//     #include "kel/archive/hooks.hpp"
//     #include "kel/plugin.hpp"
//
//     kel::Value collect_start(const kel::Value& start_record) {
//         kel::Value record = start_record;
//         record["operator"] = "beamline";
//         return record;                 // becomes the scan's start record
//     }
//     void collect_stop(kel::archive::ComputerCenter& computerCenter, const kel::Value& stop_record) {
//         // once per scan file, after every file of the scan is closed
//     }
//     KEL_EXPORT(collect_start, collect_start)
//     KEL_EXPORT(collect_stop, collect_stop)
//
// A hook may also be exported as the std::function of its signature (a lambda
// with captures). A hook that throws (anything, a std::exception or not)
// fails its scan start or stop: archiveNode logs the failure and goes on, and
// a failed stop is answered with "detector_scan_stop_error: <reason>" instead
// of "detector_scan_stop_ok".
//
// See examples/archive_hooks/ for a complete plug-in and its CMake target.
#include <functional>

#include "kel/archive/computer_center.hpp"
#include "kel/value.hpp"

namespace kel::archive {

// collect_start: called at every scan start with the start record: the
// detector's start message with `time` (the node's start time,
// "%Y-%m-%d %H:%M:%S") and every key of the kept gui_scan_start command
// written over it. What it returns must be a record; it replaces the start
// record whole, so the file set, the start datasets and the computing
// centre's values are taken from it (for example `filelist_dir_name`, a list
// of [folder, file name] pairs, renames the scan's files).
using CollectStart = Value (*)(const Value& start_record);
using CollectStartFunction = std::function<Value(const Value& start_record)>;

// collect_stop: called once per scan file, in the order of storage.files,
// after every file of the scan has been closed and before the scan metadata
// record goes to the computing centre. `computerCenter` is the node's one
// computing-centre object: the hook may read and change its public fields
// (sampleName, beamtimeId, filename_list with each name's folder in
// filedir_list, scan_id, ...), and what it leaves there is what the record
// reports. `stop_record` holds the scan file's fields (conf, filename: the
// name written, relative to directorypath, filepath, time_suffix, init,
// scan_type, filters, fs: the path of the written file) with every key of the
// stop message written over them (`time` is the node's stop time).
using CollectStop = void (*)(ComputerCenter& computerCenter, const Value& stop_record);
using CollectStopFunction = std::function<void(ComputerCenter& computerCenter, const Value& stop_record)>;

}  // namespace kel::archive
