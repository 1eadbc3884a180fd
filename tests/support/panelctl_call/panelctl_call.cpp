// panelctl_call: a GUI application's stand-in that sends one request through
// panelctl (kel_req_cmd) and prints what came of it.
//
//   panelctl_call kel|own IP PORT
//
// kel: SIGTERM and SIGINT start the process's exit through kel's handlers
// (stop_on_signals), as in a GUI host that ends on them; own: the
// application's own SIGTERM handler, which only notes the signal and goes
// on. Sends {"type": "gui_scan_start"} and prints "reply: <record>", or
// "error: timeout|interrupted|other: <text>"; status 0 for a reply, 1 else.
#include <signal.h>

#include <atomic>
#include <iostream>
#include <string>

#include "kel/fabric/node_program.hpp"
#include "kel/panelctl.hpp"

namespace {

std::atomic<int> noted{0};
void note_signal(int) { ++noted; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "kel" && std::string(argv[1]) != "own")) {
        std::cerr << "usage: panelctl_call kel|own IP PORT" << std::endl;
        return 2;
    }
    if (std::string(argv[1]) == "kel") {
        (void)kel::stop_on_signals();
    } else {
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
    }
    try {
        const kel::Value reply = kel::kel_req_cmd(
            kel::Map{{"ip", argv[2]}, {"port", argv[3]}, {"cmds", kel::Map{{"type", "gui_scan_start"}}}});
        std::cout << "reply: " << kel::repr(reply) << std::endl;
        return 0;
    } catch (const kel::RequestTimeout& e) {
        std::cout << "error: timeout: " << e.what() << std::endl;
    } catch (const kel::RequestInterrupted& e) {
        std::cout << "error: interrupted: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cout << "error: other: " << e.what() << std::endl;
    }
    return 1;
}
