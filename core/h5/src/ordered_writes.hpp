#pragma once
// The file driver of files written under watch: a POSIX driver (as HDF5's
// own, pread and pwrite on one descriptor) that orders its writes so that a write the system refuses (a full
// disk, an I/O error, a file-size limit) leaves the file on the disk as its
// last flush left it, readable, with every row flushed before.
//
// The HDF5 library writes what a flush holds in the order of its addresses:
// an object's header or index rewritten in place (low in the file) goes to
// the disk before the new header, heap or chunk it now points at (high in the
// file, past the end the file on the disk knows), and the superblock, which
// holds that end, goes last. A write refused between them leaves old objects
// pointing at what was never written, or past the file's end: a group
// broken, and every row under it lost. This driver writes instead
// - at once: every write of raw data (rows, values: a row rewritten in its
//   chunk keeps the bytes of the rows before), and every write to space past
//   the end of allocation that the file on the disk knows, which nothing in
//   that file points at;
// - at the flush, after those: the library's writes over the file on the
//   disk (headers, indexes and heaps rewritten in place), held until then:
//   first the superblock when the file grew (its end then covers what the
//   held writes point at), then the held writes, as one write when they lie
//   within a mebibyte (the file between them as it is on the disk), so that
//   a structure whose parts live apart (a B-tree's node and the count of its
//   records in its header) is written whole or not at all, else one by one,
//   the highest address first (what an object points at is mostly made
//   after it, further on in the file), then the superblock when the file
//   shrank, and the cut of the file to its new end last.
// So a write refused before the held ones leaves the file as it was, and one
// refused among them leaves each object whole, old or new, pointing at what
// is on the disk; only a structure whose parts lie more than a mebibyte
// apart (the index of a group of thousands of members) may be left half
// written, which a read back of the file tells. The library reads what is
// held from the driver as written.
// From the first write the system refuses on, nothing more reaches the disk
// (the library goes on writing the rest of a flush after one write failed,
// and those writes would point the file at what was refused): what the
// library writes then stays in memory, so the file's close needs nothing of
// the disk.
//
// The file is an ordinary HDF5 file: any reader opens it with its default
// driver. H5Fget_vfd_handle gives a pointer to the descriptor, as the POSIX
// driver does.
#include <hdf5.h>

namespace kel::h5 {

// Makes `fapl` open and create files through the driver (registered once).
void use_ordered_writes(hid_t fapl);
// Whether `fapl` (a file's access properties) names the driver.
bool uses_ordered_writes(hid_t fapl);
// From now on, what the library writes to the file whose driver handle
// (H5Fget_vfd_handle) is `handle` stays in memory: the file on the disk is
// left as it is, and its close needs nothing of the disk. As after a write
// the system refused.
void stop_writing(void* handle);

}  // namespace kel::h5
