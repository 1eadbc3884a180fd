// The home folder lookup and the whole-file replacement every writer shares.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kel/files.hpp"
#include "kel_test/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

// Sets or clears HOME for one scope.
class HomeVariable {
public:
    // Saves the current HOME before changing it, so the destructor can put it back; a null value
    // unsets HOME, while an empty string leaves it set but empty.
    explicit HomeVariable(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
    }
    // Restores HOME as it was at construction, unsetting it again when it had not been set.
    ~HomeVariable() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    // Empty when HOME was unset at construction.
    std::optional<std::string> old_;
};

}  // namespace

// A set HOME wins; otherwise home_directory falls back to the password entry's directory of the
// current user.
TEST(HomeDirectory, HomeVariableFirstThenThePasswordEntry) {
    {
        HomeVariable home("/somewhere/else");
        EXPECT_EQ(kel::home_directory(), "/somewhere/else");
    }
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Covers HOME unset (null) and HOME set to an empty string; both must fall back to pw_dir.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        HomeVariable home(unset);
        EXPECT_EQ(kel::home_directory(), entry->pw_dir);
    }
}

// Mode 0640 is set between the two writes, so the second write through the link must keep it and
// leave the link a link.
TEST(ReplaceFile, ReplacesWholeKeepsTheModeAndFollowsALink) {
    kel_test::TempDir dir;
    const auto target = dir / "settings.yaml";
    kel::replace_file(target.string(), "first\n");
    EXPECT_EQ(kel_test::read_file(target), "first\n");
    fs::permissions(target, fs::perms(0640));
    fs::create_symlink(target, dir / "link.yaml");
    kel::replace_file((dir / "link.yaml").string(), "second\n");
    EXPECT_TRUE(fs::is_symlink(dir / "link.yaml"));
    EXPECT_EQ(kel_test::read_file(target), "second\n");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
    std::size_t entries = 0;
    // Only settings.yaml and link.yaml should remain; a leftover temporary file would make this
    // three.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file is left";
}

// A directory as target and a missing parent both throw std::system_error, and the directory is
// left in place.
TEST(ReplaceFile, AFailureNamesTheFileAndLeavesItAsItWas) {
    kel_test::TempDir dir;
    fs::create_directories(dir / "folder");
    try {
        kel::replace_file((dir / "folder").string(), "x");
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write " + (dir / "folder").string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(kel::replace_file((dir / "missing" / "x.txt").string(), "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}
