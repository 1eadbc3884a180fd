// Our "lz4" framing against HDF5's own LZ4 filter plug-in (filter 32004): a
// chunk we compress is read through the plug-in, and a chunk the plug-in
// compressed is read raw and decompressed by us.
#include <gtest/gtest.h>
#include <H5PLpublic.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "kel/decompress.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/tempdir.hpp"

using kel::h5::Handle;

namespace {

// The filter id is the one the file's header names for HDF5's LZ4 plug-in. count is 3 * 4096 + 5
// u16 elements, 24586 bytes, so a 4096-byte block size splits the chunk into seven blocks with a
// short last one.
constexpr H5Z_filter_t lz4_filter = 32004;
constexpr hsize_t count = 3 * 4096 + 5;

bool plugin_available() {
    // The distribution's plug-in folder is added to HDF5's search path before asking whether the
    // filter can be loaded; when it cannot, both tests skip.
    H5PLappend("/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins");
    return H5Zfilter_avail(lz4_filter) > 0;
}

// A one-chunk dataset of `count` u16 elements under the LZ4 filter with `block` bytes per block.
Handle lz4_dataset(const kel::h5::File& file, unsigned block) {
    Handle space(H5Screate_simple(1, &count, nullptr), "space");
    Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), "dcpl");
    // The chunk spans the whole extent, so the dataset is a single chunk at offset 0.
    kel::h5::check_status(H5Pset_chunk(dcpl, 1, &count), "chunk");
    // The block size is the filter's one client value. H5Z_FLAG_MANDATORY makes a failing filter
    // fail the write instead of storing the chunk unfiltered.
    kel::h5::check_status(H5Pset_filter(dcpl, lz4_filter, H5Z_FLAG_MANDATORY, 1, &block), "filter");
    return Handle(H5Dcreate2(file.id(), "data", H5T_STD_U16LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "dataset");
}

std::vector<std::uint16_t> ramp() {
    std::vector<std::uint16_t> v(count);
    // (i * 7) % 50 repeats every 50 elements, which gives LZ4 matches to find.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>((i * 7) % 50);
    return v;
}

}  // namespace

TEST(Lz4AgainstHdf5Plugin, AChunkWeCompressIsReadThroughThePlugin) {
    if (!plugin_available()) GTEST_SKIP() << "HDF5's LZ4 filter plug-in (hdf5-filter-plugin) is not installed";
    kel_test::TempDir dir;
    const auto v = ramp();
    const std::string raw(reinterpret_cast<const char*>(v.data()), v.size() * 2);
    for (unsigned block : {4096u, 1u << 20}) {
        SCOPED_TRACE(block);
        const std::string path = (dir / ("ours" + std::to_string(block) + ".h5")).string();
        {
            kel::h5::File file(path, kel::h5::Mode::Create);
            Handle dset = lz4_dataset(file, block);
            const std::string packed = kel::compress(raw, "lz4", 2, block);
            hsize_t offset = 0;
            // H5Dwrite_chunk stores our bytes directly as the chunk's filtered form, and filter
            // mask 0 says every filter was applied. Reading the dataset then runs the plug-in to
            // decompress our framing.
            kel::h5::check_status(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, &offset, packed.size(), packed.data()),
                                  "write chunk");
        }
        kel::h5::File file(path, kel::h5::Mode::ReadOnly);
        Handle dset(H5Dopen2(file.id(), "data", H5P_DEFAULT), "open");
        std::vector<std::uint16_t> back(count);
        kel::h5::check_status(H5Dread(dset, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()), "read");
        EXPECT_EQ(back, v);
    }
}

TEST(Lz4AgainstHdf5Plugin, AChunkThePluginCompressedIsDecompressedByUs) {
    if (!plugin_available()) GTEST_SKIP() << "HDF5's LZ4 filter plug-in (hdf5-filter-plugin) is not installed";
    kel_test::TempDir dir;
    const auto v = ramp();
    for (unsigned block : {4096u, 1u << 20}) {
        SCOPED_TRACE(block);
        kel::h5::File file((dir / ("theirs" + std::to_string(block) + ".h5")).string(), kel::h5::Mode::Create);
        Handle dset = lz4_dataset(file, block);
        // This time HDF5 runs the plug-in on the write, so the stored chunk is in the plug-in's
        // own framing.
        kel::h5::check_status(H5Dwrite(dset, H5T_NATIVE_UINT16, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "write");
        // The flush writes the chunk out before its stored size is queried.
        file.flush();
        hsize_t offset = 0, stored = 0;
        kel::h5::check_status(H5Dget_chunk_storage_size(dset, &offset, &stored), "chunk size");
        ASSERT_GT(stored, 0u);
        std::string packed(stored, '\0');
        std::uint32_t filters = 0;
        // H5Dread_chunk returns the chunk's stored bytes without running the filter, which is what
        // our decompress reads.
        kel::h5::check_status(H5Dread_chunk(dset, H5P_DEFAULT, &offset, &filters, packed.data()), "read chunk");
        kel::Buffer out = kel::decompress(packed, "lz4", 2);
        EXPECT_EQ(out.view(), std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 2));
    }
}
