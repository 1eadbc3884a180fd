/*
 * The Storage base class holds its own snapshot of the storage configuration and leaves the scan
 * operations empty. It also runs the configured post-processing plug-in on its first open file.
 */
#include "kel/storage/storage.hpp"

#include <stdexcept>

#include "console.hpp"
#include "kel/postprocess.hpp"

namespace kel {

using storage_detail::say;
using storage_detail::text_of;

Storage::Storage() : Storage(StorageParser()) {}

Storage::Storage(StorageParser snapshot)
    : storageParser(std::move(snapshot)),
      enable(storageParser.getEnable()),
      postprocess_codepath(storageParser.postprocess_codepath),
      key2dataset_stop(Map{}) {}

void Storage::set_count(const Value& count) { storageParser.setCount(count); }

void Storage::open(const Map&) {}
void Storage::store(const Map&) {}
void Storage::close(const Map&) {}

void Storage::postprocess() {
    try {
        if (!postprocess_codepath.is_text()) throw std::runtime_error("no post-processing plug-in is configured");
        run_postprocess_plugin(postprocess_codepath.as_text(), [this]() -> H5File& {
            // The file is asked for at each entry call, so an empty fs fails at the first entry,
            // after the plug-in's initialisation has already run.
            if (fs.empty()) throw std::runtime_error("no open file to post-process");
            return *fs.front();
        });
        return;
    } catch (const std::exception& e) {
        say(e.what());
    } catch (...) {
        say("post-processing failed with an unknown error");
    }
    // Every caught failure ends with this line, whatever its cause.
    say("postprocess code path: " + text_of(postprocess_codepath) + " not found");
}

}  // namespace kel
