// panel_host: the GUI application's stand-in. Loads one GUI command node
// library, or a scan-type handler library, and calls it as the GUI does.
//
//   panel_host LIBRARY.so [--handler sweep|ladder] [--count N] [--brief]
//
// Without --handler it makes the library's PanelNode and calls its recv again
// and again; with it, the handler registered under that scan type is made
// from the settings document and init is called before the first recv and
// again after every null result. Prints "panel_host ready" once the node or
// handler exists, then one JSON line per result ("null" for none) and
// "error: <text>" per failed call, and goes on. With --brief a result's
// arrays and byte strings are printed as "<bytes N>". SIGTERM or SIGINT ends the
// loop: a watcher thread takes the signal, sets the handler's stop flag and
// shuts the process's messaging context down, so a waiting call returns at
// once whenever the signal comes; the node is closed and the status is 0.
// SIGUSR1 is the GUI's abort: it sets only the handler's stop flag, so the
// handler's recv gives null and the next scan is awaited (init); the flag is
// cleared once that init has returned.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <memory>
#include <thread>


#include "kel/dict_kel_core.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/gui/calls.hpp"
#include "kel/hookloader.hpp"
#include "kel/json.hpp"
#include "kel/settings/conf_file.hpp"
#include "kel_test/printable.hpp"

namespace {

bool brief = false;

void print_result(const kel::Value& result) {
    std::string line;
    try {
        line = kel::dumps_json(brief ? kel_test::printable(result) : result);
    } catch (const std::exception&) {
        line = kel::repr(result);
    }
    std::cout << line << std::endl;
}

// Takes SIGTERM and SIGINT on a thread of its own (the other threads block
// them): sets the stop flag and shuts the process's messaging context down.
class SignalWatch {
public:
    SignalWatch() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGUSR1);  // an abort
        sigaddset(&set_, SIGUSR2);  // the watch's own end
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] {
            int sig = 0;
            while (true) {
                if (sigwait(&set_, &sig) != 0) continue;
                if (sig == SIGUSR2) return;
                if (sig != SIGUSR1) break;
                halt = true;
            }
            stop = true;  // before halt: see rearm
            halt = true;
            for (const auto& [pid, context] : kel::Worker::contexts())
                if (pid == ::getpid()) context->shutdown();
        });
    }
    ~SignalWatch() {
        if (!stop) pthread_kill(thread_.native_handle(), SIGUSR2);
        thread_.join();
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Clears the handler's flag after an abort, unless the process is ending.
    void rearm() {
        halt = false;
        if (stop) halt = true;
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> halt{false};  // the handler's stop flag: an abort or the end

private:
    sigset_t set_;
    std::thread thread_;
};

// Calls `step` until a signal; a failed call is printed and the loop goes on.
template <typename Step>
void loop(const std::atomic<bool>& stop, Step step) {
    while (!stop) {
        try {
            step();
        } catch (const std::exception& e) {
            if (stop) break;
            std::cout << "error: " << e.what() << std::endl;
        }
    }
}

int run(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].starts_with("-")) {
        std::cerr << "usage: panel_host LIBRARY.so [--handler sweep|ladder] [--count N] [--brief]" << std::endl;
        return 2;
    }
    kel::ArgumentParser parser("panel_host");
    parser.add_argument({"--handler"}).choices({"sweep", "ladder"});
    parser.add_argument({"--count"}).integer().default_value(1);
    parser.add_argument({"--brief"}).flag();
    const kel::Arguments args = parser.parse_args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    const std::int64_t count = args.integer("count");
    brief = args.flag("brief");
    SignalWatch watch;
    const auto& stop = watch.stop;

    // The library stays loaded: a handler's factory and a node's code live in it.
    kel::UserCodeFile library(argv[0]);
    const auto names = library.keep();

    if (args.given("handler")) {
        std::unique_ptr<kel::gui::ScanHandler> handler = kel::scan_handler(args.text("handler"))(kel::conf_load());
        handler->stop_on(watch.halt);
        std::cout << "panel_host ready" << std::endl;
        bool init = true;
        loop(stop, [&] {
            if (init) {
                handler->init();
                watch.rearm();
                init = false;
            }
            kel::Value result = handler->recv(count);
            if (result.is_null()) init = true;
            print_result(result);
        });
        return 0;
    }
    std::unique_ptr<kel::gui::Node> node = kel::gui::node_factory_of(names)();
    std::cout << "panel_host ready" << std::endl;
    loop(stop, [&] { print_result(node->recv(count)); });
    node->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main("panel_host", argc, argv, run); }
