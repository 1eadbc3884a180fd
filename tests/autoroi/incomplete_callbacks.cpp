// A user callback module that lacks collect_stop.
#include "kel/plugin.hpp"
#include "kel/value.hpp"

namespace {
void collect_start(kel::Value&) {}
void collect_collect(kel::Value&) {}
}  // namespace

KEL_EXPORT(collect_start, collect_start)
KEL_EXPORT(collect_collect, collect_collect)
