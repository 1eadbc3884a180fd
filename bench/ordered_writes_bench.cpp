// The ordered writes of the HDF5 layer (files written under watch) against
// the library's own POSIX driver: a scan's rows appended one by one, each
// followed by a flush, as the writers do per collect: small rows (a number and
// a 4x5 frame) and 512 KiB frames (a chunk each). Figures, best of three:
//  - the time per row through the ordered writes as a ratio to the library's
//    driver, at N, 10N and 100N rows;
//  - the time per row at 100N as a ratio to the time per row at N (the cost
//    per row stays flat as a scan grows).
// The files go to /dev/shm unless TMPDIR names another folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench_util.hpp"
#include "kel/h5/file.hpp"

namespace {

namespace h5 = kel::h5;

struct Layout {
    const char* name;
    std::vector<std::size_t> frame;  // the shape of a frame row
    std::size_t rows;                // N
};

std::string folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/dev/shm";
}

// Seconds per row of a scan of `rows` rows, written with `writes`.
double per_row(const Layout& l, std::size_t rows, h5::Writes writes) {
    const std::string path = folder() + "/kel_bench_ordered_writes.h5";
    std::size_t count = 1;
    for (std::size_t d : l.frame) count *= d;
    const kel::Value frame(kel::NdArray::from(std::vector<std::uint16_t>(count, 7), l.frame));
    const double seconds = kel_bench::best_of(3, [&] {
        std::filesystem::remove(path);
        h5::File file(path, h5::Mode::Create, h5::Format::LibraryDefault, writes);
        h5::Appendable x = h5::Appendable::create(file.id(), "/entry/data/x", "<f8", {}, 0);
        h5::Appendable img = h5::Appendable::create(file.id(), "/entry/data/img", "<u2", l.frame, 0);
        for (std::size_t i = 0; i < rows; ++i) {
            x.append(kel::Value(static_cast<double>(i)));
            img.append(frame);
            file.flush();
        }
        x.close();
        img.close();
        file.close();
    });
    std::filesystem::remove(path);
    return seconds / static_cast<double>(rows);
}

}  // namespace

int main() {
    h5::quiet_errors();
    const std::vector<Layout> layouts = {
        {"small rows", {4, 5}, 500},
        {"512 KiB frames", {512, 512}, 50},
    };
    for (const Layout& l : layouts) {
        double first = 0, last = 0;
        for (std::size_t scale : {1, 10, 100}) {
            const std::size_t rows = l.rows * scale;
            const double library = per_row(l, rows, h5::Writes::AsTheLibraryMakesThem);
            const double ordered = per_row(l, rows, h5::Writes::Ordered);
            if (scale == 1) first = ordered;
            last = ordered;
            char what[160];
            std::snprintf(what, sizeof what, "%s, %zu rows: ordered writes / library's POSIX driver (%.1f us a row)",
                          l.name, rows, ordered * 1e6);
            kel_bench::print_ratio(what, ordered / library, "<= 1.3");
        }
        char what[160];
        std::snprintf(what, sizeof what, "%s: ordered writes, time a row at %zu rows / at %zu rows", l.name, l.rows * 100,
                      l.rows);
        kel_bench::print_ratio(what, last / first, "<= 1.5");
    }
    return 0;
}
