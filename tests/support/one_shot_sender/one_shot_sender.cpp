// one_shot_sender: sends one node command to 127.0.0.1:PORT and ends, as an
// outside caller of the command sender does.
//
//   one_shot_sender command|endpoint PORT
//
// command: kel_send_cmd({"type": "gui_scan_start"}) (its scan_id from
// ~/.kel/runId.txt); endpoint: the record {"type": "gui_scan_start"} on a
// connected DEALER closed at once with ZeroMQ's default linger. SIGTERM and
// SIGINT start the exit (stop_on_signals). Prints "sent" and returns: what
// is still on its way gets the exit flush (KEL_EXIT_FLUSH_MS).
#include <iostream>
#include <string>

#include "kel/fabric.hpp"
#include "kel/fabric/node_program.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "command" && std::string(argv[1]) != "endpoint")) {
        std::cerr << "usage: one_shot_sender command|endpoint PORT" << std::endl;
        return 2;
    }
    (void)kel::stop_on_signals();
    const int port = std::stoi(argv[2]);
    try {
        kel::Value record = kel::Map{{"type", "gui_scan_start"}};
        if (std::string(argv[1]) == "command") {
            kel::kel_send_cmd(record, "127.0.0.1", port);
        } else {
            kel::Worker sender(kel::DEALER, "127.0.0.1", port);
            sender.send_dumps(record);
            sender.close();
        }
    } catch (const std::exception& e) {
        std::cerr << "one_shot_sender: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "sent" << std::endl;
    return 0;
}
