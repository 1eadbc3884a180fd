// swmr_writer: writes frames into HDF5 files in SWMR mode, as a detector does.
//
//   swmr_writer -f PATH:DATASET:SHAPE:DTYPE [...] -c COUNT [--pace-ms MS]
//               [--zero-first] [--hold-after K] [--chunk-rows R] [--cycle N]
//               [--create-on-signal] [--replace] [--first-frame F]
//
// SHAPE is the frame shape ("4x5"); every file gets COUNT frames along a new
// unlimited first axis, frame i of file k being kel_test::swmr_frame(k, i).
// With --create-on-signal it prints "swmr_writer waiting to create" and makes
// the files only after a SIGUSR1. With --replace an existing file is
// truncated and written anew (a detector reusing a name) instead of refused.
// With --first-frame F frame i holds the pattern of frame F + i. Prints "swmr_writer ready" once every file
// is created and in SWMR mode,
// "swmr_writer held K" when it stops after K frames (--hold-after) and then
// waits for SIGUSR1; with --zero-first frame 0 is written as zeros and
// rewritten with its pattern after that signal ("swmr_writer rewritten"),
// or at the end when there is no hold. Ends with
// "swmr_writer done N frames in S s at T us" (T: the system clock when the
// last frame was flushed, microseconds since the epoch) and closes the files.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "kel/fabric/argparse.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/types.hpp"
#include "kel_test/swmr_pattern.hpp"

namespace {

struct Target {
    std::string path, dataset, dtype;
    std::vector<std::size_t> shape;
    kel::h5::File file;
    kel::h5::Appendable data;
};

Target parse_target(const std::string& spec) {
    std::vector<std::string> parts;
    std::stringstream in(spec);
    for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
    if (parts.size() != 4) throw std::invalid_argument("file spec '" + spec + "' is not PATH:DATASET:SHAPE:DTYPE");
    Target t;
    t.path = parts[0];
    t.dataset = parts[1];
    t.dtype = parts[3];
    std::stringstream dims(parts[2]);
    for (std::string d; std::getline(dims, d, 'x');) t.shape.push_back(std::stoul(d));
    return t;
}

void rewrite_first(Target& t, int index) {
    kel::NdArray frame = kel_test::swmr_frame(index, 0, t.dtype, t.shape);
    kel::h5::Handle space(H5Dget_space(t.data.id()), "space");
    std::vector<hsize_t> start(t.shape.size() + 1, 0), count{1};
    count.insert(count.end(), t.shape.begin(), t.shape.end());
    kel::h5::check_status(H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr),
                          "select");
    kel::h5::Handle mem(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), "mem");
    kel::h5::Handle type = kel::h5::type_of_dtype(t.dtype);
    kel::h5::check_status(H5Dwrite(t.data.id(), type, mem, space, H5P_DEFAULT, frame.data()), "rewrite");
    t.data.flush();
}

void wait_for_go() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int sig = 0;
    sigwait(&set, &sig);
}

int run(const std::vector<std::string>& argv) {
    kel::ArgumentParser parser("swmr_writer");
    parser.add_argument({"-f", "--files"}).one_or_more().required();
    parser.add_argument({"-c", "--count"}).integer().required();
    parser.add_argument({"--pace-ms"}).integer().default_value(0);
    parser.add_argument({"--zero-first"}).flag();
    parser.add_argument({"--hold-after"}).integer().default_value(-1);
    parser.add_argument({"--chunk-rows"}).integer().default_value(1);
    parser.add_argument({"--cycle"}).integer().default_value(0);
    parser.add_argument({"--create-on-signal"}).flag();
    parser.add_argument({"--replace"}).flag();
    parser.add_argument({"--first-frame"}).integer().default_value(0);
    kel::Arguments args = parser.parse_args(argv);

    // SIGUSR1 is taken with sigwait only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const auto count = static_cast<std::size_t>(args.integer("count"));
    const auto hold = args.integer("hold_after");
    const bool zero_first = args.flag("zero_first");
    const auto pace = std::chrono::milliseconds(args.integer("pace_ms"));
    const auto first_frame = static_cast<std::size_t>(args.integer("first_frame"));

    std::vector<Target> targets;
    for (const std::string& spec : args.texts("files")) targets.push_back(parse_target(spec));
    if (args.flag("create_on_signal")) {
        std::cout << "swmr_writer waiting to create" << std::endl;
        wait_for_go();
    }
    for (Target& t : targets) {
        t.file = kel::h5::File(t.path, args.flag("replace") ? kel::h5::Mode::Truncate : kel::h5::Mode::Create);
        t.data = kel::h5::Appendable::create(t.file.id(), t.dataset, t.dtype, t.shape,
                                             static_cast<std::size_t>(args.integer("chunk_rows")));
    }
    for (Target& t : targets) t.file.start_swmr_write();
    std::cout << "swmr_writer ready" << std::endl;

    // With --cycle N, frame i repeats frame i % N, made before the clock
    // starts, so that the figure is the writing rate alone.
    const auto cycle = static_cast<std::size_t>(args.integer("cycle"));
    auto make = [&](std::size_t k, std::size_t i) {
        if (i == 0 && zero_first) return kel_test::zero_frame(targets[k].dtype, targets[k].shape);
        return kel_test::swmr_frame(static_cast<int>(k), first_frame + i, targets[k].dtype, targets[k].shape);
    };
    std::vector<std::vector<kel::NdArray>> cached(targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) {
        for (std::size_t i = 0; i < cycle; ++i) cached[k].push_back(make(k, i));
    }
    bool rewritten = !zero_first;
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (hold >= 0 && i == static_cast<std::size_t>(hold)) {
            std::cout << "swmr_writer held " << i << std::endl;
            wait_for_go();
            if (!rewritten) {
                for (std::size_t k = 0; k < targets.size(); ++k) rewrite_first(targets[k], static_cast<int>(k));
                rewritten = true;
                std::cout << "swmr_writer rewritten" << std::endl;
            }
        }
        for (std::size_t k = 0; k < targets.size(); ++k) {
            targets[k].data.append(cycle > 0 ? cached[k][i % cycle] : make(k, i));
            targets[k].data.flush();
        }
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto done_at = std::chrono::system_clock::now();
    if (hold >= 0 && static_cast<std::size_t>(hold) >= count) {
        std::cout << "swmr_writer held " << count << std::endl;
        wait_for_go();
    }
    if (!rewritten) {
        for (std::size_t k = 0; k < targets.size(); ++k) rewrite_first(targets[k], static_cast<int>(k));
        std::cout << "swmr_writer rewritten" << std::endl;
    }
    auto at_us = std::chrono::duration_cast<std::chrono::microseconds>(done_at.time_since_epoch()).count();
    std::cout << "swmr_writer done " << count << " frames in " << seconds << " s at " << at_us << " us" << std::endl;
    for (Target& t : targets) {
        t.data.close();
        t.file.close();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main("swmr_writer", argc, argv, run); }
