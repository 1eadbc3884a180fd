#pragma once
// frame_ctl: the Eiger detector's REST control and the download of a finished
// series' files.
#include <cstdint>
#include <string>

#include "kel/eiger/http_client.hpp"
#include "kel/value.hpp"

namespace kel::eiger {

// A write the detector answered with an error status, or a reply that cannot be used.
struct DetectorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Six PUTs, each body {"value": <argument as JSON>}, in this order: file
// writer mode, file writer compression_enabled, stream mode, stream format,
// stream header_appendix, stream image_appendix. A transport failure ends the
// call at once; writes answered with an error status are all made, and then
// reported together by a DetectorError naming each.
void eiger_init(const std::string& ipAddress, const std::string& version = "1.8.0",
                const Value& filewriter_mode = "enabled", const Value& stream_mode = "enabled",
                const Value& stream_format = "cbor", const Value& compression_enabled = true,
                const Value& header_appendix = "", const Value& image_appendix = "",
                const HttpSettings& http = HttpSettings::from_environment());

// Reads the file writer's name_pattern and nimages_per_file and prints each
// reply ("name_pattern {...}", "nimages_per_file {...}"). `number_of_images`
// and `series_id` have no effect.
void download1(const std::string& ipAddress, const std::string& version = "1.8.0", std::int64_t number_of_images = 1,
               std::int64_t series_id = 1, const HttpSettings& http = HttpSettings::from_environment());

// Downloads one finished series into `dstdir`: the master file, then data
// files 1 .. ceil(number_of_images / nimages_per_file), one after the other,
// each streamed into "<name>.part" and renamed when complete (a download that
// fails removes its "<name>.part"); prints the report
// line "kel data acquisition:<n> images into directory: <dstdir> <GiB>G <s> <GiB/s>".
// Every failure throws, and nothing later is requested. With `stop`, setting
// the flag ends the download within a slice of its wait: TransferStopped
// naming the file that was not fetched, its "<name>.part" removed.
void kel_eiger_daq(const std::string& ipAddress, const std::string& version = "1.8.0",
                   std::int64_t number_of_images = 1, std::int64_t series_id = 1, const std::string& dstdir = ".",
                   const HttpSettings& http = HttpSettings::from_environment(),
                   const std::atomic<bool>* stop = nullptr);

// The report line of a download, without its line end.
std::string report_line(std::int64_t number_of_images, const std::string& dstdir, std::uintmax_t folder_bytes,
                        double seconds);

// The size in bytes of every entry under `dir` that is not a folder (links to
// folders are not entered, other links count with their target's size;
// dangling links are skipped with a warning; unreadable folders skipped;
// the temporary "<series file>.part" of a download is not counted, any other
// "*.part" file is).
std::uintmax_t folder_size(const std::string& dir);

}  // namespace kel::eiger
