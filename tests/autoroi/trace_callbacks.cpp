// A user callback module that writes one line per call to the file named by
// KEL_CALLBACK_TRACE and marks the stop message it is given.
#include <cstdlib>
#include <fstream>

#include "kel/plugin.hpp"
#include "kel/value.hpp"

namespace {

void trace(const std::string& line) {
    const char* path = std::getenv("KEL_CALLBACK_TRACE");
    if (!path) return;
    std::ofstream(path, std::ios::app) << line << "\n";
}

void collect_start(kel::Value& m) { trace("collect_start " + kel::repr(m.get("type"))); }
void collect_collect(kel::Value& m) {
    trace("collect_collect " + kel::repr(m.contains("index") ? m.get("index") : m.get("batch_id")));
}
void collect_stop(kel::Value& m) {
    trace("collect_stop");
    m["callback_checked"] = true;
}

}  // namespace

KEL_EXPORT(collect_start, collect_start)
KEL_EXPORT(collect_collect, collect_collect)
KEL_EXPORT(collect_stop, collect_stop)
