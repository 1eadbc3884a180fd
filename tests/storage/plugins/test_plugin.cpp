// Post-processing plug-ins for the tests, one per PLUGIN_KIND:
//   1, 2: "version" plug-ins writing /entry/pp/version_<kind> (the same source changed on disk)
//   3: two entries, the first failing
//   4: no entries at all
//   5: two entries that record the order they were called in
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kel/postprocess.hpp"

namespace {
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void kel_module_init() { say("init " + std::to_string(PLUGIN_KIND)); }

#if PLUGIN_KIND == 1 || PLUGIN_KIND == 2
void markVersion(kel::H5File& f) {
    f.create_dataset_scalar("/entry/pp/version_" + std::to_string(PLUGIN_KIND), PLUGIN_KIND);
    say("markVersion " + std::to_string(PLUGIN_KIND) + " " + f.path());
}
KEL_POSTPROCESS_ENTRIES({"markVersion", markVersion});
#elif PLUGIN_KIND == 3
void failing(kel::H5File&) { throw std::runtime_error("first entry failed"); }
void never(kel::H5File& f) { f.create_dataset_scalar("/entry/pp/never", 1); }
KEL_POSTPROCESS_ENTRIES({"failing", failing}, {"never", never});
#elif PLUGIN_KIND == 5
void first(kel::H5File& f) { f.create_dataset_scalar("/entry/pp/first", 1); say("first"); }
void second(kel::H5File& f) {
    f.create_dataset_scalar("/entry/pp/second", f.is_open() ? 2 : 0);
    say("second");
}
KEL_POSTPROCESS_ENTRIES({"first", first}, {"second", second});
#endif
