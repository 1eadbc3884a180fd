// Example hooks of the storage node.
//
// collect_start marks the start record with "hooked_by" (route that key in a
// `start` table to see it in the scan's file) and returns it; collect_stop
// prints the path of each file the scan wrote. When the environment variable
// KEL_HOOK_TRACE names a file, every call also appends one JSON line to it
// with the hook's name and what it was handed: {"hook", "record"} for
// collect_start, {"hook", "scan_id", "filename_list", "filedir_list", "record"}
// for collect_stop (the first three as the computing centre holds them).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "kel/archive/hooks.hpp"
#include "kel/json.hpp"
#include "kel/plugin.hpp"

namespace {

void trace(const kel::Value& line) {
    const char* path = std::getenv("KEL_HOOK_TRACE");
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    std::string text;
    try {
        text = kel::dumps_json(line);
    } catch (const std::exception&) {
        text = kel::dumps_json(kel::Value(kel::repr(line)));  // arrays and bytes have no JSON form
    }
    out << text << "\n";
}

kel::Value collect_start(const kel::Value& start_record) {
    trace(kel::Map{{"hook", "collect_start"}, {"record", start_record}});
    kel::Value record = start_record;
    record["hooked_by"] = "archive_hooks";
    return record;
}

void collect_stop(kel::archive::ComputerCenter& computerCenter, const kel::Value& stop_record) {
    trace(kel::Map{{"hook", "collect_stop"},
                   {"scan_id", computerCenter.scan_id},
                   {"filename_list", computerCenter.filename_list},
                   {"filedir_list", computerCenter.filedir_list},
                   {"record", stop_record}});
    std::cout << "collect_stop: scan " << kel::repr(computerCenter.scan_id) << " wrote " << kel::repr(stop_record.get("fs"))
              << std::endl;
}

}  // namespace

KEL_EXPORT(collect_start, &collect_start)
KEL_EXPORT(collect_stop, &collect_stop)
