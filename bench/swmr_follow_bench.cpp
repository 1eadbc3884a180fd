// Following SWMR files: the writer simulator (its own process) appends 2,000
// frames of 512x512 "<u2" into each of two files at full speed while a
// TailReader follows them and sends every frame to a ROUTER sink.
//
// Figures, measured in the same run, for batch 1 and batch 10:
//  - the reader's rate (frames per second from the first frame message at the
//    sink to the last) over the writer's own rate (its count over its own
//    time), target >= 0.9;
//  - the lag: the time from the writer's flush of its last frame to that
//    frame's message at the sink.
// The files go to /dev/shm unless TMPDIR names another folder.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "bench_util.hpp"
#include "kel/autoroi/tail_reader.hpp"
#include "kel/codec.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int kFrames = 2000;

struct Figures {
    double reader_fps = 0, writer_fps = 0, lag_ms = 0;
};

Figures follow(const kel_test::TempDir& dir, int batch) {
    const std::string a = (dir / ("a" + std::to_string(batch) + ".h5")).string();
    const std::string b = (dir / ("b" + std::to_string(batch) + ".h5")).string();
    kel::Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    kel_test::ChildProcess writer(kel_test::bin("swmr_writer"),
                                  {"-f", a + ":/entry/data:512x512:<u2", b + ":/entry/data:512x512:<u2", "-c",
                                   std::to_string(kFrames), "--cycle", "16"});
    if (!writer.wait_for_output("swmr_writer ready", 60s)) throw std::runtime_error("writer: " + writer.err());

    auto flag = std::make_shared<kel::swmr::ThreadStopFlag>();
    kel::Value paths = kel::List{a, b};
    kel::Value cmd = kel::Map{{"type", "detector_sweep_start"}, {"scan_type", "bench"}};
    kel::autoroi::TailReader reader("bench", paths, kFrames, nullptr, nullptr, batch, flag, 1, cmd,
                                    {{"127.0.0.1", sink.port.as_int()}});
    reader.start();

    int frames = 0;
    std::chrono::system_clock::time_point first, last;
    for (;;) {
        if (!sink.poll_in(60000)) throw std::runtime_error("the reader went silent");
        auto msg = sink.recv_multipart();
        kel::Value record = kel::decode(msg.back().buf);
        const kel::Value& type = record.get("type");
        if (type == kel::Value("detector_scan_collect")) {
            last = std::chrono::system_clock::now();
            if (frames++ == 0) first = last;
        } else if (type == kel::Value("detector_scan_stop")) {
            sink.send(msg.front(), ZMQ_SNDMORE);
            sink.send(kel::encode_string(kel::Value("stream end ack")));
            break;
        }
    }
    reader.wait_end(60s);
    if (!writer.wait(60s)) throw std::runtime_error("the writer did not end");
    std::smatch m;
    const std::string out = writer.out();
    if (!std::regex_search(out, m, std::regex("done (\\d+) frames in ([0-9.e+-]+) s at (\\d+) us"))) {
        throw std::runtime_error("no figures from the writer: " + out);
    }
    Figures f;
    f.writer_fps = std::stod(m[1]) / std::stod(m[2]);
    f.reader_fps = (frames - 1) / std::chrono::duration<double>(last - first).count();
    auto done = std::chrono::system_clock::time_point(std::chrono::microseconds(std::stoll(m[3])));
    f.lag_ms = std::chrono::duration<double, std::milli>(last - done).count();
    if (frames != kFrames) throw std::runtime_error("the sink got " + std::to_string(frames) + " frames");
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    return f;
}

}  // namespace

int main() {
    if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    kel_test::TempDir home;
    std::filesystem::create_directories(home / ".kel");
    kel_test::write_file(home / ".kel" / "kel_settings.yaml",
                         "detector:\n  scan:\n    count: 2000\n    files:\n"
                         "      - {docname: a, datasetname: /entry/data}\n"
                         "      - {docname: b, datasetname: /entry/data}\n");
    ::setenv("HOME", home.str().c_str(), 1);
    try {
        for (int batch : {1, 10}) {
            Figures f = follow(home, batch);
            std::printf("batch %2d: writer %.0f frames/s, reader %.0f frames/s, lag after the last frame %.1f ms\n",
                        batch, f.writer_fps, f.reader_fps, f.lag_ms);
            std::string what = "reader rate / writer rate, batch " + std::to_string(batch);
            kel_bench::print_ratio(what.c_str(), f.reader_fps / f.writer_fps, ">= 0.9");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_swmr_follow: %s\n", e.what());
        return 1;
    }
    return 0;
}
