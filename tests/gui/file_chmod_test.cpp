// file_chmod: the mode forms a setting may take, the file's real mode, refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kel/file_chmod.hpp"
#include "kel_test/tempdir.hpp"

// Every row is applied to the same file in turn and read back with stat, masked to 07777. An
// integer is the mode itself, while text is read as octal with or without a 0o or 0O prefix, so
// "755" gives 0755.
TEST(FileChmod, SetsTheModeGivenAsIntegerOrOctalText) {
    kel_test::TempDir dir;
    const std::string path = (dir / "f.h5").string();
    kel_test::write_file(path, "x");
    const std::vector<std::pair<kel::Value, mode_t>> rows{
        {0640, 0640}, {"0o664", 0664}, {"0O600", 0600}, {"0644", 0644}, {"755", 0755}};
    for (const auto& [mode, bits] : rows) {
        kel::file_chmod(path, mode);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, bits) << kel::repr(mode);
    }
    // Each of these throws invalid_argument, 070000 among them, since its bits lie outside 07777;
    // a missing file fails with system_error instead.
    const std::vector<kel::Value> refused{"0o8", "rw-r--r--", "", 6.5, kel::Value(), 070000, -1, "0o77777"};
    for (const kel::Value& mode : refused) EXPECT_THROW(kel::file_chmod(path, mode), std::invalid_argument) << kel::repr(mode);
    EXPECT_THROW(kel::file_chmod((dir / "missing.h5").string(), "0o644"), std::system_error);
}
