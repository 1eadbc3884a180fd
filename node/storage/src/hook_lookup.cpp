/*
 * Finds hook functions by name in the configured hook folder through get_function_from_dirpath,
 * which yields a std::any. A null folder or an absent name gives no hook. A non-text folder, or a
 * name bound to a value of another type, throws HookError.
 */
#include "hook_lookup.hpp"

#include <any>

#include "kel/hookloader.hpp"

namespace kel::archive {

namespace {

const std::any* lookup(const Value& dirpath, const char* name) {
    if (dirpath.is_null()) return nullptr;
    if (!dirpath.is_text()) throw HookError("the hook folder setting 'function' must be a text, not " + repr(dirpath));
    return get_function_from_dirpath(dirpath.as_text(), name);
}

// Accepts the stored value as a plain function pointer, wrapped into Function, or as a Function
// itself, in that order. Any other type throws with the expected signature in the message.
template <typename Pointer, typename Function>
std::optional<Function> find(const Value& dirpath, const char* name, const char* signature) {
    const std::any* found = lookup(dirpath, name);
    if (!found) return std::nullopt;
    if (const auto* fn = std::any_cast<Pointer>(found)) return Function(*fn);
    if (const auto* fn = std::any_cast<Function>(found)) return *fn;
    throw HookError(std::string("'") + name + "' in " + dirpath.as_text() + " is not a hook " + signature);
}

}  // namespace

std::optional<CollectStartFunction> find_collect_start(const Value& dirpath) {
    return find<CollectStart, CollectStartFunction>(dirpath, "collect_start",
                                                    "kel::Value(const kel::Value& start_record)");
}

std::optional<CollectStopFunction> find_collect_stop(const Value& dirpath) {
    return find<CollectStop, CollectStopFunction>(
        dirpath, "collect_stop", "void(kel::archive::ComputerCenter&, const kel::Value& stop_record)");
}

}  // namespace kel::archive
