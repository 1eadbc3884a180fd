/*
 * Loads a post-processing plug-in from a temporary copy. It runs the plug-in's optional
 * kel_module_init, then each entry of its null-terminated kel_postprocess_entries table.
 * PrivateCopy makes the copy and deletes it. Library holds the dlopen handle and closes it when
 * destroyed, so the plug-in is unloaded whether run_postprocess_plugin returns or throws.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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
        // mkstemps replaces the XXXXXX in front of the three-character ".so" suffix and creates
        // the file; only the name is kept, and the descriptor is closed.
        int fd = ::mkstemps(path_.data(), 3);
        if (fd < 0) throw std::runtime_error(std::string("cannot make a private copy of a plug-in: ") + std::strerror(errno));
        ::close(fd);
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        // A failed write or read removes the partial copy before throwing.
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

class Library {
public:
    // RTLD_NOW resolves every symbol at load time, so an unresolved reference fails here rather
    // than inside an entry.
    Library(const std::string& copy, const std::string& source) : handle_(::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) {
            const char* why = ::dlerror();
            throw std::runtime_error("cannot load post-processing plug-in '" + source + "': " + (why ? why : "unknown error"));
        }
    }
    ~Library() { ::dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    void* symbol(const char* name) const { return ::dlsym(handle_, name); }

private:
    void* handle_;
};

}  // namespace

void run_postprocess_plugin(const std::string& path, const std::function<H5File&()>& first_file) {
    Library library = [&] {
        PrivateCopy copy(path);
        return Library(copy.path(), path);  // the mapping outlives the copy's name
    }();
    // The plug-in is initialised only when it exports kel_module_init; dlsym returns null
    // otherwise.
    if (auto init = reinterpret_cast<void (*)()>(library.symbol("kel_module_init"))) init();
    auto entries = static_cast<const PostprocessEntry*>(library.symbol("kel_postprocess_entries"));
    // The table ends at the {nullptr, nullptr} entry that the macro appends; a missing table runs
    // nothing.
    for (const PostprocessEntry* e = entries; e && e->name; ++e) e->call(first_file());
}

}  // namespace kel
