#pragma once
// archiveNode as a process for the benchmarks: its settings file in a
// temporary HOME, one storage file with the frames of scan type "bench" in
// /entry/data/frames (a "step" scan's image and position in /entry/data/img
// and /entry/data/x), and its memory figures.
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_util.hpp"
#include "kel/fabric.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

namespace kel_bench {

struct StorageNode {
    kel_test::TempDir home;
    int port = kel_test::free_port();
    std::optional<kel_test::ChildProcess> process;

    std::string file() const { return (home / "data" / "bench.h5").string(); }

    StorageNode() {
        std::filesystem::create_directories(home / ".kel");
        std::ofstream(home / ".kel" / "kel_settings.yaml")
            << "storage:\n  ip: 127.0.0.1\n  port: " << port << "\n  holdIp: 127.0.0.1\n  holdPort: "
            << kel_test::free_port() << "\n  files:\n    file1:\n      filename: bench.h5\n      directorypath: "
            << (home / "data").string()
            << "\n      time_suffix: false\n      bench:\n        start:\n          scan_id: {datasetname: /entry/scan_id}\n"
               "        collect:\n          frame: {datasetname: /entry/data/frames}\n        stop: {}\n"
               "      step:\n        start:\n          scan_id: {datasetname: /entry/scan_id}\n"
               "        collect:\n          img: {datasetname: /entry/data/img}\n"
               "          x: {datasetname: /entry/data/x}\n        stop: {}\n"
               "computerCenter:\n  enable: false\n";
        process.emplace(kel_test::bin("archiveNode"), std::vector<std::string>{"--log-level", "INFO"},
                        std::map<std::string, std::string>{{"HOME", home.str()}});
        // Ready when it answers.
        kel::Worker probe(kel::DEALER, "127.0.0.1", port);
        probe.setsockopt(ZMQ_LINGER, 0);
        probe.send_dumps(kel::Map{{"type", "get_current_filelist"}});
        if (!probe.poll_in(20000)) throw std::runtime_error("archiveNode does not answer: " + process->err());
        (void)probe.recv();
    }

    bool stopped() const { return process->err().find("archiveNode: scan 1 stopped") != std::string::npos; }
    // A figure of its /proc/<pid>/status in MiB ("VmHWM", "VmRSS", "RssAnon", "RssFile").
    double mib(const char* field) const { return status_mib(field, process->pid()); }
    double peak_mib() const { return mib("VmHWM"); }

    std::size_t rows() const {
        kel::h5::File f(file(), kel::h5::Mode::ReadOnly);
        return kel::h5::shape_of(f.id(), "/entry/data/frames").at(0);
    }
};

}  // namespace kel_bench
