// SWMRCountMulti following two SWMR files: the writer simulator (its own
// process) appends 2,000 frames of 4x4096 "<u4" into each file at full speed
// while the counted reader follows them at batch 1, 10 and 100.
//
// Figures, measured in the same run, per batch:
//  - following: frames per second handed out while the writer writes, from
//    the first batch to the last, over a plain H5Dread of the finished files
//    (same batches, same files) -- target >= 0.5 at batch 10;
//    and over the writer's own rate (following cannot outrun the writer);
//  - catching up: the counted reader over the finished files, over the same
//    plain read (the reader's own overhead);
//  - the lag: from the writer's flush of its last frame to the batch holding it.
// The files go to /dev/shm unless TMPDIR names another folder.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "bench_util.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/types.hpp"
#include "kel/swmr/swmr_count_multi.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kFrames = 2000;
const std::vector<std::size_t> kFrame{4, 4096};

kel::Value filelist(const std::string& a, const std::string& b) {
    return kel::List{kel::List{a, "/entry/data", 3, kel::List{kFrames, 4, 4096}, "<u4"},
                     kel::List{b, "/entry/data", 3, kel::List{kFrames, 4, 4096}, "<u4"}};
}

struct Followed {
    double fps = 0, lag_ms = 0;
    std::chrono::system_clock::time_point last;
};

// Follows to the end; the rate counts from the first batch on.
Followed follow(const kel::Value& files, int batch) {
    kel::swmr::ThreadStopFlag never;
    kel::swmr::SWMRCountMulti reader(files, kFrames);
    if (!reader.waitFirstDataNotZero(never)) throw std::runtime_error("no first frame");
    int frames = 0, first_batch = 0;
    Clock::time_point t_first, t_last;
    Followed f;
    for (;;) {
        kel::Value pair = reader.recv_event(never, batch);
        if (pair.is_null()) break;
        const int n = static_cast<int>(pair.at(1).at("data1").as_array().shape().at(0));
        t_last = Clock::now();
        f.last = std::chrono::system_clock::now();
        if (frames == 0) {
            t_first = t_last;
            first_batch = n;
        }
        frames += n;
    }
    reader.close();
    if (frames != kFrames) throw std::runtime_error("the reader handed out " + std::to_string(frames) + " frames");
    f.fps = (frames - first_batch) / std::chrono::duration<double>(t_last - t_first).count();
    return f;
}

// The same batches read with plain H5Dread from the finished files.
double plain_read(const std::vector<std::string>& paths, int batch) {
    std::vector<kel::h5::File> files;
    std::vector<kel::h5::Handle> sets;
    for (const auto& p : paths) {
        files.emplace_back(p, kel::h5::Mode::ReadOnly);
        sets.emplace_back(H5Dopen2(files.back().id(), "/entry/data", H5P_DEFAULT), "open");
    }
    kel::h5::Handle type = kel::h5::type_of_dtype("<u4");
    std::string buf(static_cast<std::size_t>(batch) * 4 * 4096 * 4, '\0');
    auto t0 = Clock::now();
    for (int first = 0; first < kFrames; first += batch) {
        const hsize_t n = static_cast<hsize_t>(std::min(batch, kFrames - first));
        for (auto& d : sets) {
            kel::h5::Handle space(H5Dget_space(d), "space");
            hsize_t start[3] = {static_cast<hsize_t>(first), 0, 0}, count[3] = {n, 4, 4096};
            H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
            kel::h5::Handle mem(H5Screate_simple(3, count, nullptr), "mem");
            kel::h5::check_status(H5Dread(d, type, mem, space, H5P_DEFAULT, buf.data()), "read");
        }
    }
    return kFrames / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    try {
        kel_test::TempDir dir;
        for (int batch : {1, 10, 100}) {
            const std::string a = (dir / ("a" + std::to_string(batch) + ".h5")).string();
            const std::string b = (dir / ("b" + std::to_string(batch) + ".h5")).string();
            kel_test::ChildProcess writer(kel_test::bin("swmr_writer"),
                                          {"-f", a + ":/entry/data:4x4096:<u4", b + ":/entry/data:4x4096:<u4", "-c",
                                           std::to_string(kFrames), "--cycle", "16"});
            if (!writer.wait_for_output("swmr_writer ready", 60s)) throw std::runtime_error("writer: " + writer.err());
            Followed live = follow(filelist(a, b), batch);
            if (!writer.wait(60s)) throw std::runtime_error("the writer did not end");
            std::smatch m;
            const std::string out = writer.out();
            if (!std::regex_search(out, m, std::regex("done (\\d+) frames in ([0-9.e+-]+) s at (\\d+) us"))) {
                throw std::runtime_error("no figures from the writer: " + out);
            }
            const double writer_fps = std::stod(m[1]) / std::stod(m[2]);
            auto done = std::chrono::system_clock::time_point(std::chrono::microseconds(std::stoll(m[3])));
            live.lag_ms = std::chrono::duration<double, std::milli>(live.last - done).count();

            double plain = 0, caught = 0;
            for (int rep = 0; rep < 3; ++rep) {  // best of three, after the page cache is warm
                plain = std::max(plain, plain_read({a, b}, batch));
                caught = std::max(caught, follow(filelist(a, b), batch).fps);
            }
            std::printf("batch %3d: writer %.0f frames/s, following %.0f frames/s, catching up %.0f frames/s, "
                        "plain H5Dread %.0f frames/s, lag after the last frame %.1f ms\n",
                        batch, writer_fps, live.fps, caught, plain, live.lag_ms);
            std::string what = "following / plain H5Dread, batch " + std::to_string(batch);
            kel_bench::print_ratio(what.c_str(), live.fps / plain, batch == 10 ? ">= 0.5" : "-");
            what = "following / writer (the writer bounds following), batch " + std::to_string(batch);
            kel_bench::print_ratio(what.c_str(), live.fps / writer_fps, "-");
            what = "catching up / plain H5Dread, batch " + std::to_string(batch);
            kel_bench::print_ratio(what.c_str(), caught / plain, "-");
            std::filesystem::remove(a);
            std::filesystem::remove(b);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_swmr_count: %s\n", e.what());
        return 1;
    }
    return 0;
}
