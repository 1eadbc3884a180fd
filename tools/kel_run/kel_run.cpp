// kel_run: starts one entry of kel_fabric with the words after its name.
//
//   kel_run AlignWorkerRun        -i 0.0.0.0:5001 0.0.0.0:5002 -o 127.0.0.1:6001
//   kel_run AlignWorkerStopRun    -n m1 -i ... -o ... [-p folder:function] [--log-level DEBUG]
//   kel_run AlignWorkerStopRunAck -n m1 -i ... -o ... [-p folder:function] [--log-level DEBUG]
//   kel_run kel_1pm_wrapper       SRC_IP SRC_PORT [DST_IP DST_PORT ...]
//
// The exit status is the one an entry asks for (2 for a refused command
// line), 1 when an entry fails with an error or an environment setting
// cannot be used (checked before the entry runs).
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

#include "kel/env_setting.hpp"
#include "kel/fabric.hpp"

namespace {

using Entry = std::function<void(const std::vector<std::string>&)>;

const std::map<std::string, Entry>& entries() {
    static const std::map<std::string, Entry> table = {
        {"AlignWorkerRun", [](const std::vector<std::string>& a) { kel::AlignWorkerRun(a); }},
        {"AlignWorkerStopRun", [](const std::vector<std::string>& a) { kel::AlignWorkerStopRun(a); }},
        {"AlignWorkerStopRunAck", [](const std::vector<std::string>& a) { kel::AlignWorkerStopRunAck(a); }},
        {"kel_1pm_wrapper",
         [](const std::vector<std::string>& a) {
             std::vector<std::string> whole{"kel_1pm_wrapper"};
             whole.insert(whole.end(), a.begin(), a.end());
             kel::kel_1pm_wrapper(whole);
         }},
    };
    return table;
}

int usage(std::ostream& out, int status) {
    out << "usage: kel_run ENTRY [ARGS ...]\nentries:";
    for (const auto& [name, entry] : entries()) out << " " << name;
    out << std::endl;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    kel::keep_large_blocks();
    if (argc < 2) return usage(std::cerr, 2);
    std::string name = argv[1];
    if (name == "-h" || name == "--help") return usage(std::cout, 0);
    auto entry = entries().find(name);
    if (entry == entries().end()) {
        std::cerr << "kel_run: unknown entry '" << name << "'" << std::endl;
        return usage(std::cerr, 2);
    }
    try {
        kel::check_env_settings();
        entry->second(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const kel::ProcessExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << "kel_run: " << name << ": " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
