/*
 * TempDir makes a fresh folder under the system temp directory with mkdtemp, and on destruction
 * removes it with all its contents, ignoring errors. read_file and write_file move whole files as
 * binary text.
 */
#include "kel_test/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kel_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kel-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl then holds the real folder
    // name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    // Parent folders are made first, so writing into a new subfolder works.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << text;
}

}  // namespace kel_test
