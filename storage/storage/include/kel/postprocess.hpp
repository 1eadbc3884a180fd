#pragma once
// Post-processing plug-ins of the storage engine: a shared object whose
// exported entries are called, in order, with the first open file of a scan
// when the scan closes. A plug-in lists its entries once:
//
//     void channelAdd(kel::H5File& f) { ... }
//     KEL_POSTPROCESS_ENTRIES({"channelAdd", channelAdd});
//
// and may export `extern "C" void kel_module_init()`, run once per load before
// the entries. A plug-in without the list offers no entries.
#include <functional>
#include <string>

#include "kel/hdf5_vup.hpp"

namespace kel {

struct PostprocessEntry {
    const char* name;
    void (*call)(H5File& file);
};

// Loads the plug-in at `path` afresh (a private copy of the file is opened, so
// a plug-in changed on disk takes effect at the next call), runs its
// initialisation and calls every entry in order with `first_file()`, which is
// asked anew for each call; then unloads it. Every failure (a missing or
// unloadable file, a failing entry) throws; later entries are not called.
void run_postprocess_plugin(const std::string& path, const std::function<H5File&()>& first_file);

}  // namespace kel

#define KEL_POSTPROCESS_ENTRIES(...)                                                                  \
    extern "C" __attribute__((visibility("default"))) const ::kel::PostprocessEntry kel_postprocess_entries[] = { \
        __VA_ARGS__, {nullptr, nullptr}}
