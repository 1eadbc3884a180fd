/*
 * Finds and loads the user callback module. callback_folder gives the folder,
 * load_start_collect_stop takes the three exports from the module file or throws, and
 * start_collect_stop runs that load once and turns any failure into the empty set.
 */
#include "kel/callback/start_collect_stop.hpp"

#include <iostream>
#include <stdexcept>

#include "kel/hookloader.hpp"
#include "kel/settings/conf_file.hpp"

namespace kel::callback {

std::string callback_folder() {
    Value folder = conf_get({"callback", "dirpath"});
    // A missing or non-text setting falls back to the default folder before "~" is expanded.
    return expand_user(folder.is_text() ? folder.as_text() : std::string(kDefaultFolder));
}

StartCollectStop load_start_collect_stop(const std::string& path) {
    UserCodeFile file(path);
    auto names = file.keep();
    // Takes the first export with this name; a missing name or a wrong signature throws, so one
    // bad export discards all three.
    auto find = [&](const std::string& name) {
        for (const auto& [export_name, object] : names) {
            if (export_name != name) continue;
            Callback fn = function_of<void(Value&)>(object);
            if (!fn) throw std::runtime_error(name + " in " + path + " is not a void(kel::Value&)");
            return fn;
        }
        throw std::runtime_error(path + " has no " + name);
    };
    StartCollectStop out;
    out.collect_start = find("collect_start");
    out.collect_collect = find("collect_collect");
    out.collect_stop = find("collect_stop");
    return out;
}

const StartCollectStop& start_collect_stop() {
    // A function-local static, so the load and the missing line each happen once per process.
    static const StartCollectStop callbacks = [] {
        try {
            return load_start_collect_stop(callback_folder() + "/" + kModuleFile);
        } catch (const std::exception&) {
            std::cout << kMissingLine << std::endl;
            return StartCollectStop{};
        }
    }();
    return callbacks;
}

}  // namespace kel::callback
