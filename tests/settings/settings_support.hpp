#pragma once
// Shared by the configuration tests: HOME points at a temporary folder for the
// whole test program (the configuration module takes the home directory once),
// and each test writes the configuration file it needs.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kel/settings.hpp"
#include "kel_test/tempdir.hpp"

namespace settings_test {

class TestHome {
public:
    TestHome() { ::setenv("HOME", dir_.str().c_str(), 1); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    kel_test::TempDir dir_;
};

inline const TestHome& test_home() {
    static TestHome home;
    return home;
}

inline std::filesystem::path config_path() { return test_home().path() / ".kel" / "kel_settings.yaml"; }

inline void no_config() { std::filesystem::remove_all(test_home().path() / ".kel"); }

inline void write_config(const std::string& text) {
    no_config();
    kel_test::write_file(config_path(), text);
}

inline std::string read_config() { return kel_test::read_file(config_path()); }

inline std::string source_file(const std::string& relative) {
    return kel_test::read_file(std::string(KEL_SOURCE_DIR) + "/" + relative);
}

inline std::string example() { return source_file("examples/kel_settings.yaml"); }

}  // namespace settings_test
