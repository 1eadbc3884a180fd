#pragma once
// Sweep: the scan-type handler of fly scans ("sweep" in dict_kel_core). It
// connects a PULL to detector.ip:detector.port of the configuration document;
// `init` waits there for one JSON file-path message {filepath1, filepath2}
// and makes a counted SWMR reader of those two files; `recv` hands out the
// reader's results.
//
// detector.scan.dsets lists the followed datasets: `datasetname`, `shape` (a
// shape text of one frame such as "(1, 4096)", "[4096]" or "") and `dtype`.
// The frame count goes in front of the shape text ("(100,1, 4096)"); the
// counted text is parsed as integers, never evaluated.
#include <cstdint>
#include <memory>
#include <string>

#include "kel/fabric/worker.hpp"
#include "kel/gui/calls.hpp"
#include "kel/swmr/swmr_count_multi.hpp"

namespace kel::sweep {

// `str_origin` with `str_add` inserted before the character at `pos`; a
// negative `pos` counts from the end, and a position outside the text is
// clipped to its start or end.
std::string str_insert(const std::string& str_origin, std::int64_t pos, const std::string& str_add);

class Sweep : public gui::ScanHandler {
public:
    // Throws when detector.ip/port, detector.scan.count (an integer) or a
    // dsets element (datasetname, a shape text, dtype) is missing or unusable.
    explicit Sweep(const Value& conf);
    // Waits for the next file-path message and makes the reader of its files.
    Value init() override;
    // The reader's next `count` frames (null at the end, and once the caller's
    // stop flag is set while it waits); throws before the first init.
    Value recv(std::int64_t count = 1) override;
    // [path of entry 0, path of entry 1].
    Value getFileNames() const;
    // The reader file entries [path, datasetname, pieces, counted shape, dtype].
    Value& getFileList() { return files; }

    Value detector;  // {ip, port}
    Worker worker;
    std::int64_t count;
    Value files;
    std::unique_ptr<swmr::SWMRCountMulti> c;
};

}  // namespace kel::sweep
