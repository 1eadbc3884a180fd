#pragma once
// What a reader takes from the `detector` section of the settings when it is
// made: the followed files' message keys and dataset paths, the junk-frame
// check and how often the files are looked at.
#include <chrono>
#include <string>
#include <vector>

#include "kel/value.hpp"

namespace kel::autoroi {

struct ReaderSettings {
    // detector.scan.files[i]: docname (message key) and datasetname, one per path.
    std::vector<std::string> docname;
    std::vector<std::string> datasetname;
    // detector.scan.junk_frame_check, as stored.
    Value junk_frame_check;
    // detector.scan.poll_interval_ms: how often the SWMR files are looked at (default 2).
    std::chrono::milliseconds poll_interval{2};

    // A snapshot for `paths` followed files. Throws (SettingsError or
    // std::invalid_argument) when the detector section cannot be read, when
    // detector.scan.files holds fewer entries than there are paths, or an entry
    // used lacks docname or datasetname; with no paths the files are not read.
    static ReaderSettings read(std::size_t paths);
};

}  // namespace kel::autoroi
