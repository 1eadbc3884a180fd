// The test process's own HOME: a temporary folder whose settings name a
// buffer node at 127.0.0.1 on a free port (buffer.spoolNode) and give the
// store's client in this process a short reply time-out, set before any test
// runs and before the settings are first read.
#include <cstdlib>

#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"
#include "spool_rig.hpp"

namespace buffer_test {

namespace {
struct TestHome {
    kel_test::TempDir dir;
    int node_port = kel_test::free_port();
    TestHome() {
        kel_test::write_file(dir / ".kel" / "kel_settings.yaml",
                             "buffer:\n  commandTimeoutMs: " + kel_test::scaled_ms(std::chrono::milliseconds(500)) +
                                 "\n  spoolNode:\n    ip: 127.0.0.1\n    port: " + std::to_string(node_port) + "\n");
        ::setenv("HOME", dir.str().c_str(), 1);
    }
};
TestHome& test_home() {
    static TestHome home;
    return home;
}
const auto& home_at_start = test_home();
}  // namespace

int configured_node_port() { return test_home().node_port; }

}  // namespace buffer_test
