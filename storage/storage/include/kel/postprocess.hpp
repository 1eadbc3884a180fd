#pragma once
// Post-processing plug-ins of the storage engine: a user code file whose
// callable exports are called, in declaration order, with the first open file
// of a scan when the scan closes:
//
//     #include "kel/hdf5_vup.hpp"
//     #include "kel/plugin.hpp"
//
//     void channelAdd(kel::H5File& f) { ... }
//     KEL_EXPORT(channelAdd, channelAdd)
//
// Callable means a void(kel::H5File&) function or std::function; other
// exports are passed over. KEL_MODULE_INIT runs once per load, before them.
#include <functional>
#include <string>

#include "kel/hdf5_vup.hpp"

namespace kel {

// Loads the plug-in at `path` afresh (a private copy of the file is opened, so
// a plug-in changed on disk takes effect at the next call), runs its top-level
// code and calls every callable export in order with `first_file()`, which is
// asked anew for each call; then unloads it. Every failure (a missing or
// unloadable file, a failing entry) throws; later entries are not called.
void run_postprocess_plugin(const std::string& path, const std::function<H5File&()>& first_file);

}  // namespace kel
