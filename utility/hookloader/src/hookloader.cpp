#define KEL_PLUGIN_HOST
#include "kel/hookloader.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "kel/files/home_directory.hpp"
#include "kel/plugin.hpp"

namespace kel {

namespace {

struct DlClose {
    void operator()(void* handle) const {
        if (handle) ::dlclose(handle);
    }
};
using LibraryHandle = std::unique_ptr<void, DlClose>;

constexpr const char* kExtension = ".so";

bool is_user_code_file(const std::string& name) {
    const std::string ext = kExtension;
    return !name.empty() && name[0] != '.' && name.size() > ext.size() &&
           name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

std::string module_name_of(const std::string& file_name) {
    auto dot = file_name.rfind('.');
    return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

// The entries of a folder in the order the directory listing yields them;
// none when it cannot be listed.
std::vector<std::string> list_folder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (is_user_code_file(name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Opens the file, runs its top-level code and reads its exports; the file stays loaded.
LoadedUnit load_unit(const std::string& path) {
    UserCodeFile file(path);
    return LoadedUnit{path, file.keep()};
}

// A static initialiser of a file runs inside dlopen, where what it throws
// cannot be caught: the runtime ends the process. The file being opened by
// this thread is named first, so the end is not a mystery.
thread_local const std::string* opening_path = nullptr;
std::terminate_handler handler_before = nullptr;

[[noreturn]] void on_terminate() {
    if (const std::string* path = opening_path) {
        std::string what = "a static initialiser threw";
        try {
            if (auto failure = std::current_exception()) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what += " (" + std::string(e.what()) + ")";
        } catch (...) {
        }
        const std::string line = "Error loading module " + *path + ": " + what +
                                 "; the process ends (top-level code that can fail belongs in KEL_MODULE_INIT)\n";
        std::cout << line << std::flush;
        std::cerr << line << std::flush;
    }
    if (handler_before) handler_before();
    std::abort();
}

// Names `path` while its static initialisers run.
class Opening {
public:
    explicit Opening(const std::string& path) : outer_(opening_path) {
        static std::once_flag installed;
        std::call_once(installed, [] { handler_before = std::set_terminate(on_terminate); });
        opening_path = &path;
    }
    ~Opening() { opening_path = outer_; }
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

private:
    const std::string* outer_;
};

}  // namespace

UserCodeFile::UserCodeFile(const std::string& path) : path_(path) {
    // dlopen searches the library path for a bare name; a file of the current folder needs "./".
    std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
    LibraryHandle handle;
    {
        Opening opening(path_);
        handle.reset(::dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL));
    }
    if (!handle) {
        const char* why = ::dlerror();
        throw std::runtime_error(why ? why : "cannot open the file");
    }
    using ExportsFn = const plugin::Exports* (*)();
    using InitFn = void (*)();
    if (auto init = reinterpret_cast<InitFn>(::dlsym(handle.get(), plugin::kModuleInitSymbol))) {
        // The error is taken over before the file is closed: its exception
        // object may live in the file's own code.
        std::optional<std::string> failure;
        try {
            init();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
        if (failure) throw std::runtime_error(*failure);
    }
    if (auto exports = reinterpret_cast<ExportsFn>(::dlsym(handle.get(), plugin::kExportsSymbol))) {
        for (const auto& [name, object] : *exports()) names_.emplace_back(name, object);
    }
    handle_ = handle.release();
}

UserCodeFile::~UserCodeFile() {
    names_.clear();  // before the code that manages them goes
    if (handle_) ::dlclose(handle_);
}

std::vector<std::pair<std::string, std::any>> UserCodeFile::keep() {
    handle_ = nullptr;
    return std::move(names_);
}

std::map<std::string, LoadedUnit>& _loaded_modules() {
    static auto* modules = new std::map<std::string, LoadedUnit>();  // kept to the end of the process
    return *modules;
}

std::string expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    auto slash = path.find('/');
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (user.empty()) {
        try {
            return home_directory() + rest;
        } catch (const std::runtime_error&) {
            return path;  // no home to stand for: unchanged, like an unknown account
        }
    }
    if (const passwd* pw = ::getpwnam(user.c_str())) return pw->pw_dir + rest;
    return path;
}

const std::any* get_function_from_dirpath(const std::optional<std::string>& dirpath, const std::string& function_name) {
    if (!dirpath) return nullptr;
    const std::string folder = expand_user(*dirpath);
    auto& cache = _loaded_modules();
    std::map<std::string, const std::any*> allfunctions;
    for (const std::string& name : list_folder(folder)) {
        const std::string path = join(folder, name);
        try {
            const std::string module = module_name_of(name);
            auto cached = cache.find(module);
            if (cached == cache.end()) cached = cache.emplace(module, load_unit(path)).first;
            for (const auto& [export_name, object] : cached->second.names) allfunctions[export_name] = &object;
        } catch (const std::exception& e) {
            std::cout << "Error loading module " << path << ": " << e.what() << std::endl;
        } catch (...) {
            std::cout << "Error loading module " << path << ": unknown error" << std::endl;
        }
    }
    auto found = allfunctions.find(function_name);
    if (found != allfunctions.end()) return found->second;
    std::cout << "function " << function_name << " not found in " << folder << std::endl;
    return nullptr;
}

}  // namespace kel
