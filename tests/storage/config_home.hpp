#pragma once
// Storage objects built from a real configuration file: HOME points at a
// temporary folder for the whole test process, and each call rewrites
// ~/.kel/kel_settings.yaml with the given `storage` section (JSON is YAML).
#include <cstdlib>
#include <memory>

#include "kel/storage.hpp"
#include "kel_test/tempdir.hpp"

namespace kel_test {

inline const TempDir& test_home() {
    static const TempDir home;  // removed at the process's exit
    static const bool home_set = ::setenv("HOME", home.str().c_str(), 1) == 0;
    (void)home_set;
    return home;
}

inline void write_storage_section(const std::string& json) {
    write_file(test_home() / ".kel" / "kel_settings.yaml", "{\"storage\": " + json + "}\n");
}

inline std::unique_ptr<kel::StorageData> storage_from_json(const std::string& json) {
    write_storage_section(json);
    return std::make_unique<kel::StorageData>();
}

}  // namespace kel_test
