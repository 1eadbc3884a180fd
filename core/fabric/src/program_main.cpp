/*
 * Runs `run` on the arguments after the program name; a ProcessExit yields its status, any other
 * std::exception one stderr line and status 1.
 */
#include "kel/fabric/program_main.hpp"

#include <iostream>

#include "kel/fabric/process_exit.hpp"

namespace kel {

int program_main(const std::string& name, int argc, char** argv,
                 const std::function<int(const std::vector<std::string>&)>& run) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ProcessExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << name << ": cannot run: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kel
