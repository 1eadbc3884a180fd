// kel_fabric as a program: starts the dynamic merger with the process's own
// arguments, its records on the logger "__main__".
//
// Exit status: 2 for a refused command line (an address the address rules
// refuse among them), 1 when the merger cannot start (an environment setting
// it cannot use, a bad processing text, a processing function its folder does
// not hold, an address that cannot be bound) or its loop fails.
#include <iostream>

#include "kel/env_setting.hpp"
#include "kel/fabric/dynamic_entry.hpp"
#include "kel/fabric/process_exit.hpp"
#include "kel/fabric/process_setup.hpp"

int main() {
    kel::keep_large_blocks();
    try {
        kel::check_env_settings();
        kel::AlignWorkerStopDynamicRun(std::nullopt, "__main__");
    } catch (const kel::ProcessExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << "kel_fabric: " << e.what() << std::endl;
        return 1;
    }
}
