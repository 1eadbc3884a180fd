#pragma once
// Whether a closed file reads back whole, as it is on the disk: the last
// word on a file before its writer says it stored the scan.
//
// Looking at a file while it is written misses a file cut between two looks
// when the library then writes past its longest size seen; whatever happened
// meanwhile, the file read back after its close tells. It is whole when it
// opens, every object in it opens (object headers, groups, the indexes of
// chunked datasets), variable-length values (texts) read back, every dataset
// the writer appended to has the extent it had at the close, and the file
// has no hole: the library writes every byte of the file it allocates
// (every chunk whole), so a range never written (a hole, read as zeros) is
// what a cut took from a file written past it again. The rows a hole took
// are named where the dataset's chunks are few enough to look up.
//
// Holes are looked for only on file systems that keep written zeros as data
// (ext2/3/4, XFS, Btrfs, tmpfs): ZFS with compression stores a block of
// zeros (a dark frame) as a hole, and a file system over the network may
// stand on one. Elsewhere the other checks alone tell.
//
// The cost is one pass over the file's metadata and a look for holes, never
// a read of the frames: about a tenth of a millisecond per dataset, so a
// caller with a deadline gives one, and a check still going then gives up.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kel::h5 {

// A dataset's shape when its file was closed.
struct Extent {
    std::string dataset;
    std::vector<std::size_t> shape;
};

// The check did not end by its deadline: the file is not known to be whole.
struct ReadBackCut {
    std::string what;  // how far it came
};

// What keeps the file at `path` from reading back whole ("dataset
// '/entry/data/img' holds 3 rows, not the 40 written"), or nothing when it
// reads back whole and each of `extents` has its shape. Throws ReadBackCut
// when `by` passes before the check ends.
std::optional<std::string> not_whole(const std::string& path, const std::vector<Extent>& extents,
                                     std::chrono::steady_clock::time_point by = std::chrono::steady_clock::time_point::max());

// What a read back finds in a file whose writing stopped: the file on the
// disk as the writer's last writes left it.
struct StoppedFileReading {
    bool opens = true;                    // false: `unreadable` says why it does not
    std::vector<std::string> rows_lost;   // why rows flushed to the file do not read back
    std::vector<std::string> unreadable;  // the other parts of the file that do not read
};

// Reads back the file at `path` as not_whole does (every object opens, texts
// read, the chunks of every dataset lie within the file), and whether each
// dataset of `flushed` (its path, and the rows flushed to it) holds those
// rows. Throws ReadBackCut when `by` passes before the check ends.
StoppedFileReading read_stopped(const std::string& path, const std::map<std::string, std::size_t>& flushed,
                                std::chrono::steady_clock::time_point by = std::chrono::steady_clock::time_point::max());

}  // namespace kel::h5
