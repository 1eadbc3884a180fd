/*
 * Builds a ReaderSettings from one DetectorParser: the first `paths` file entries give docname and
 * datasetname, the junk-frame check is copied as stored, and the poll interval falls back to 2 ms
 * when null.
 */
#include "kel/autoroi/reader_settings.hpp"

#include <stdexcept>

#include "kel/settings/snapshots.hpp"

namespace kel::autoroi {

namespace {

std::int64_t milliseconds(const Value& scan, const char* key, std::int64_t fallback, std::int64_t least = 0) {
    const Value& v = scan.get(key);
    if (v.is_null()) return fallback;
    // A non-integer or a value below `least` throws; with least 1, a poll interval of 0 is
    // refused.
    if (!v.is_int() || v.as_int() < least) {
        throw std::invalid_argument(std::string("detector.scan.") + key + " is " + repr(v) +
                                    ", not a count of milliseconds of at least " + std::to_string(least));
    }
    return v.as_int();
}

const std::string& text_key(const Value& entry, std::size_t i, const char* key) {
    const Value& v = entry.get(key);
    if (!v.is_text()) {
        throw std::invalid_argument("detector.scan.files[" + std::to_string(i) + "]." + key + " is " + repr(v) +
                                    ", not a text");
    }
    return v.as_text();
}

}  // namespace

ReaderSettings ReaderSettings::read(std::size_t paths) {
    DetectorParser detector;
    ReaderSettings s;
    // With no paths the files entry is not looked at, so a missing or malformed list does not
    // throw.
    if (paths > 0) {
        const Value& files = detector.files;
        if (!files.is_list()) throw std::invalid_argument("detector.scan.files is " + repr(files) + ", not a list");
        // Extra entries beyond `paths` are ignored; 3 entries for 2 paths read only the first two.
        if (files.size() < paths) {
            throw std::invalid_argument("detector.scan.files holds " + std::to_string(files.size()) +
                                        " entries for " + std::to_string(paths) + " files");
        }
        for (std::size_t i = 0; i < paths; ++i) {
            s.docname.push_back(text_key(files.at(i), i, "docname"));
            s.datasetname.push_back(text_key(files.at(i), i, "datasetname"));
        }
    }
    s.junk_frame_check = detector.junk_frame_check;
    const Value& scan = detector.scan;
    s.poll_interval = std::chrono::milliseconds(milliseconds(scan, "poll_interval_ms", 2, 1));
    return s;
}

}  // namespace kel::autoroi
