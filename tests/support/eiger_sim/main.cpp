// eiger_sim as a program: `eiger_sim --dir FOLDER`; prints
// "eiger_sim http=127.0.0.1:PORT stream=PORT" and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstring>
#include <iostream>

#include "kel_test/eiger_sim.hpp"

int main(int argc, char** argv) {
    std::string dir = "eiger_sim_data";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[++i];
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
    kel_test::EigerSim sim(dir);
    std::cout << "eiger_sim http=" << sim.address() << " stream=" << sim.stream_port() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
