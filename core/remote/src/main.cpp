// merger_remote: re-wires a running dynamic merger from a shell.
//
//   merger_remote -c IP:port [--add-input IP PORT] [--add-output IP PORT [FILTER ...]] [--reset] [--status]
//
// The actions run in this order whatever the order of the options: add
// input, add output, reset, status; each prints one line with the merger's
// reply. Exit status: 2 for a refused command line (a control address, or
// a host or port of --add-input or --add-output, that the address rules
// refuse among them; nothing sent, nothing printed on standard output); 1
// when an action failed ("错误: ..." and the later
// actions skipped) or the merger answered one with an error reply; 0 when
// every action asked for succeeded.
//
// SIGTERM and SIGINT start the tool's exit: the command in flight still gets
// its reply within the exit's bound (KEL_EXIT_FLUSH_MS), the actions not
// sent yet fail ("错误: ... interrupted: the process is ending; the request
// was not sent") and the status is 1 unless every action asked for was done.
#include <iostream>

#include "kel/fabric/entries.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/process_exit.hpp"
#include "kel/merger_remote.hpp"

int main() {
    (void)kel::stop_on_signals();
    try {
        return kel::merger_remote_main(kel::entry_arguments());
    } catch (const kel::ProcessExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << "merger_remote: " << e.what() << std::endl;
        return 1;
    }
}
