#pragma once
// The user-function loader: finds an object by name among the user code files
// (the .so plug-ins) of a folder and hands it out without calling it.
//
// Every file that loads without failure is kept in the process-wide cache
// `_loaded_modules` under its module name (the file name without its last
// extension) and is never loaded again in the life of the process; the first
// file loaded under a module name serves every folder that holds one of that
// name. A file that fails to load is not cached and is tried again by every
// later call. Meant for the one node thread of a process: nothing is locked.
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kel {

// One loaded user code file.
struct LoadedUnit {
    std::string path;                                   // the file it was loaded from
    std::vector<std::pair<std::string, std::any>> names;  // its top-level names, in declaration order
};

// One user code file opened on its own: loaded with dlopen(RTLD_NOW |
// RTLD_LOCAL), its top-level code (static initialisers, kel_module_init) run
// and its exports read. Unloaded when the object goes (its exported objects
// released first, since their code lives in the file) unless kept.
class UserCodeFile {
public:
    // Throws std::runtime_error with the loader's or the top-level code's text.
    explicit UserCodeFile(const std::string& path);
    ~UserCodeFile();
    UserCodeFile(const UserCodeFile&) = delete;
    UserCodeFile& operator=(const UserCodeFile&) = delete;

    const std::string& path() const { return path_; }
    // Its top-level names, in declaration order.
    const std::vector<std::pair<std::string, std::any>>& names() const { return names_; }
    // Leaves the file loaded for the life of the process; hands its names over.
    std::vector<std::pair<std::string, std::any>> keep();

private:
    std::string path_;
    void* handle_ = nullptr;
    std::vector<std::pair<std::string, std::any>> names_;
};

// The cache: module name -> loaded unit. Entries are only ever added.
std::map<std::string, LoadedUnit>& _loaded_modules();

// The object bound to `function_name` among the top-level names of the
// folder's .so files (later files in the folder's listing order winning on
// equal names), or nullptr. A null `dirpath` gives nullptr at once; a leading
// "~" is expanded to a home directory. Prints one line to standard output
// for every file that fails to load ("Error loading module <path>: <error>")
// and "function <name> not found in <folder>" when the name is not there.
// The object stays valid for the life of the process.
const std::any* get_function_from_dirpath(const std::optional<std::string>& dirpath, const std::string& function_name);

// Further arguments are accepted and ignored.
template <typename First, typename... More>
const std::any* get_function_from_dirpath(const std::optional<std::string>& dirpath, const std::string& function_name,
                                          First&&, More&&...) {
    return get_function_from_dirpath(dirpath, function_name);
}

// The callable that a user code file exported as `object`, as a
// std::function of `Signature`: an exported plain function of that signature
// or an exported std::function of it; an empty function for anything else.
template <typename Signature>
std::function<Signature> function_of(const std::any& object) {
    if (const auto* fn = std::any_cast<Signature*>(&object)) return *fn;
    if (const auto* fn = std::any_cast<std::function<Signature>>(&object)) return *fn;
    return {};
}

// "~" and "~/..." -> the user's home directory, "~name/..." -> that account's;
// anything else (or an unknown account) unchanged.
std::string expand_user(const std::string& path);

}  // namespace kel
