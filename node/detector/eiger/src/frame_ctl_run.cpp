// frame_ctl on its own: downloads series 2 (10000 images) of the detector at
// the given address into the folder "data".
#include <iostream>

#include "kel/eiger/frame_ctl.hpp"
#include "kel/env_setting.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: frame_ctl_run DETECTOR_ADDRESS[:PORT]" << std::endl;
        return 2;
    }
    try {
        kel::check_env_settings();
        kel::eiger::kel_eiger_daq(argv[1], "1.8.0", 10000, 2, "data");
    } catch (const std::exception& e) {
        std::cerr << "frame_ctl: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
