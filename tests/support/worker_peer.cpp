// A peer process for endpoint tests.
//   worker_peer router-echo PORT N   binds ROUTER; answers each record to its sender with send_dumps_id
//   worker_peer rep-echo PORT N      binds REP; answers each record with the same record
//   worker_peer push PORT N          binds PUSH; sends N records {"type": "detector_scan_collect", "index": i}
//   worker_peer gui-node PORT N record|text|none
//                                    binds ROUTER as a GUI command node does; prints "got <record>" for each
//                                    request and answers {"ret": "gui_scan_start_ok"}, the text frame
//                                    "gui_scan_start_ok", or nothing
#include <iostream>
#include <string>

#include "kel/fabric.hpp"

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[1]) == "gui-node")) {
        std::cerr << "usage: worker_peer router-echo|rep-echo|push PORT N | gui-node PORT N record|text|none\n";
        return 2;
    }
    std::string mode = argv[1];
    int port = std::stoi(argv[2]);
    int n = std::stoi(argv[3]);
    try {
        if (mode == "router-echo") {
            kel::Worker w(kel::ROUTER, "127.0.0.1", port, false);
            std::cout << "ready" << std::endl;
            for (int i = 0; i < n; ++i) {
                kel::Bytes id = w.recv();
                kel::Value m = w.recv_loads();
                w.send_dumps_id(id, m);
            }
        } else if (mode == "rep-echo") {
            kel::Worker w(kel::REP, "127.0.0.1", port, false);
            std::cout << "ready" << std::endl;
            for (int i = 0; i < n; ++i) w.send_dumps(w.recv_loads());
        } else if (mode == "push") {
            kel::Worker w(kel::PUSH, "127.0.0.1", port, false);
            std::cout << "ready" << std::endl;
            for (int i = 0; i < n; ++i) {
                kel::Value m;
                m["type"] = "detector_scan_collect";
                m["index"] = i;
                w.send_dumps(m);
            }
            w.setsockopt(ZMQ_LINGER, 5000);
        } else if (mode == "gui-node") {
            std::string answer = argv[4];
            if (answer != "record" && answer != "text" && answer != "none") return 2;
            kel::Worker w(kel::ROUTER, "127.0.0.1", port, false);
            std::cout << "ready" << std::endl;
            for (int i = 0; i < n; ++i) {
                kel::Bytes id = w.recv();
                kel::Value m = w.recv_loads();
                std::cout << "got " << kel::repr(m) << std::endl;
                if (answer == "record") w.send_dumps_id(id, kel::Map{{"ret", "gui_scan_start_ok"}});
                else if (answer == "text") w.send_string_back(id, "gui_scan_start_ok");
            }
            w.setsockopt(ZMQ_LINGER, 5000);
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << "worker_peer: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
