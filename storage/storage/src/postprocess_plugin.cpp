#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kel/hookloader.hpp"
#include "kel/postprocess.hpp"

namespace kel {

namespace {

// A private copy of the plug-in file, removed when it goes.
class PrivateCopy {
public:
    explicit PrivateCopy(const std::string& source) {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read post-processing plug-in '" + source + "'");
        path_ = (std::filesystem::temp_directory_path() / "kel-postprocess-XXXXXX.so").string();
        int fd = ::mkstemps(path_.data(), 3);
        if (fd < 0) throw std::runtime_error(std::string("cannot make a private copy of a plug-in: ") + std::strerror(errno));
        ::close(fd);
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        if (!out || in.bad()) {
            std::filesystem::remove(path_);
            throw std::runtime_error("cannot copy post-processing plug-in '" + source + "'");
        }
    }
    ~PrivateCopy() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

void run_postprocess_plugin(const std::string& path, const std::function<H5File&()>& first_file) {
    using Entry = void (*)(H5File&);
    using EntryFunction = std::function<void(H5File&)>;
    std::unique_ptr<UserCodeFile> plugin;
    {
        PrivateCopy copy(path);  // the mapping outlives the copy's name
        try {
            plugin = std::make_unique<UserCodeFile>(copy.path());
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot load post-processing plug-in '" + path + "': " + e.what());
        }
    }
    for (const auto& [name, object] : plugin->names()) {
        if (const auto* f = std::any_cast<Entry>(&object)) (*f)(first_file());
        else if (const auto* fn = std::any_cast<EntryFunction>(&object)) (*fn)(first_file());
    }
}

}  // namespace kel
