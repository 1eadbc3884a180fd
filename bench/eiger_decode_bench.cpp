// Decompression of detector-like Eiger frames (fixed seed, module gaps at the
// maximum value) as ratios to one memcpy of the decompressed frame, and as
// frames per second on one core against the detector's frame rates (4M at
// 750 Hz, 1M at 3000 Hz). Also lz4, the compress side, and a whole stream
// frame through decode_frame (CBOR, tags, bslz4).
#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "kel/codec.hpp"
#include "kel/decompress.hpp"
#include "kel/eiger/stream_decode.hpp"
#include "kel_test/eiger_sim.hpp"

namespace {

struct Frame {
    const char* name;
    std::size_t rows, cols;
    const char* dtype;
    double detector_hz;
};

void run(const Frame& f) {
    const kel::NdArray image = kel_test::EigerSim::image(1, f.dtype, f.rows, f.cols);
    const std::string_view raw = image.buffer().view();
    const std::size_t elem = image.itemsize();
    std::vector<char> target(raw.size());
    const int reps = 7;
    const double t_copy = kel_bench::best_of(reps, [&] { std::memcpy(target.data(), raw.data(), raw.size()); });
    const double gbs_copy = static_cast<double>(raw.size()) / t_copy / 1e9;

    const std::string bslz4 = kel::compress(raw, "bslz4", elem);
    const std::string lz4 = kel::compress(raw, "lz4", elem, 8192);
    kel::Buffer keep;  // the decompressed frame stays alive until the next one, as in a node
    const double t_bs = kel_bench::best_of(reps, [&] { keep = kel::decompress(bslz4, "bslz4", elem); });
    if (keep.view() != raw) std::printf("bslz4 round trip differs!\n");
    const double t_lz = kel_bench::best_of(reps, [&] { keep = kel::decompress(lz4, "lz4", elem); });
    if (keep.view() != raw) std::printf("lz4 round trip differs!\n");
    std::string packed;
    const double t_bs_c = kel_bench::best_of(3, [&] { packed = kel::compress(raw, "bslz4", elem); });
    const double t_lz_c = kel_bench::best_of(3, [&] { packed = kel::compress(raw, "lz4", elem, 8192); });

    // A whole image message as the detector sends it.
    kel::Value message = kel::Tagged(
        55799, kel::Map{{"type", "image"},
                        {"data", kel::Map{{"threshold_1",
                                           kel::Tagged(40, kel::List{kel::List{static_cast<std::int64_t>(f.rows),
                                                                               static_cast<std::int64_t>(f.cols)},
                                                                     kel::Tagged(kel::typed_array_tag(f.dtype),
                                                                                 kel::Tagged(56500, kel::List{"bslz4", static_cast<std::int64_t>(elem),
                                                                                                               kel::Value(kel::Bytes(bslz4))}))})}}}});
    const kel::Buffer wire = kel::encode(message).share();
    kel::Value decoded;
    const double t_frame = kel_bench::best_of(reps, [&] { decoded = kel::eiger::decode_frame(wire); });

    std::printf("-- %s %zux%zu %s: %.1f MB raw, bslz4 %.1f MB, lz4 %.1f MB; memcpy %.2f GB/s\n", f.name, f.rows, f.cols,
                f.dtype, raw.size() / 1e6, bslz4.size() / 1e6, lz4.size() / 1e6, gbs_copy);
    char label[128];
    auto ratio_line = [&](const char* what, double seconds) {
        std::snprintf(label, sizeof label, "%s decompress / memcpy (%.2f GB/s)", what, raw.size() / seconds / 1e9);
        kel_bench::print_ratio(label, t_copy / seconds, ">= 0.1");
    };
    ratio_line("bslz4", t_bs);
    ratio_line("lz4", t_lz);
    std::snprintf(label, sizeof label, "bslz4 compress / memcpy (%.2f GB/s)", raw.size() / t_bs_c / 1e9);
    kel_bench::print_ratio(label, t_copy / t_bs_c, "simulator side");
    std::snprintf(label, sizeof label, "lz4 compress / memcpy (%.2f GB/s)", raw.size() / t_lz_c / 1e9);
    kel_bench::print_ratio(label, t_copy / t_lz_c, "simulator side");
    std::snprintf(label, sizeof label, "bslz4 frames/s on one core / %.0f Hz (%.0f frames/s)", f.detector_hz, 1 / t_bs);
    kel_bench::print_ratio(label, 1 / t_bs / f.detector_hz, ">= 1 to keep up on one core");
    std::snprintf(label, sizeof label, "decode_frame frames/s / %.0f Hz (%.0f frames/s)", f.detector_hz, 1 / t_frame);
    kel_bench::print_ratio(label, 1 / t_frame / f.detector_hz, ">= 1 to keep up on one core");
}

}  // namespace

int main() {
    // As the node programs do: keep large blocks in the process, so that every
    // decompressed frame does not fault in fresh pages.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const Frame frames[] = {
        {"4M", 2162, 2068, "<u2", 750},
        {"4M", 2162, 2068, "<u4", 750},
        {"1M", 1065, 1030, "<u2", 3000},
    };
    for (const Frame& f : frames) run(f);
    return 0;
}
