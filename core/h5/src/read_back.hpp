#pragma once
// Whether a closed file reads back whole, as it is on the disk: the last
// word on a file before its writer says it stored the scan.
//
// Looking at a file while it is written misses a file cut between two looks
// when the library then writes past its longest size seen; whatever happened
// meanwhile, the file read back after its close tells. It is whole when it
// opens, every object in it opens (object headers, groups, the indexes of
// chunked datasets), the data the library wrote for every dataset still lies
// on the disk (no hole in the file where a chunk or a contiguous dataset is:
// a file cut and written past again holds a hole where the cut took data;
// the library writes every chunk whole), variable-length values (texts) read
// back, and every dataset the writer appended to has the extent it had at
// the close. The cost is one pass over the file's metadata and a look for
// holes, never a read of the frames.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kel::h5 {

// A dataset's shape when its file was closed.
struct Extent {
    std::string dataset;
    std::vector<std::size_t> shape;
};

// What keeps the file at `path` from reading back whole ("dataset
// '/entry/data/img' holds 3 rows, not the 40 written"), or nothing when it
// reads back whole and each of `extents` has its shape.
std::optional<std::string> not_whole(const std::string& path, const std::vector<Extent>& extents);

}  // namespace kel::h5
