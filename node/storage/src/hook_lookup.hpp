#pragma once
// Finding the storage node's hooks in the configured hook folder.
#include <optional>

#include "kel/archive/hooks.hpp"
#include "kel/value.hpp"

namespace kel::archive {

// A hook folder setting that is no text, or a name bound to something that is
// not a hook of the expected signature.
struct HookError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The hook of that name in the folder `dirpath` (the `function` setting, a
// text or null), looked up afresh through get_function_from_dirpath; nothing
// when the folder is null or holds no such name.
std::optional<CollectStartFunction> find_collect_start(const Value& dirpath);
std::optional<CollectStopFunction> find_collect_stop(const Value& dirpath);

}  // namespace kel::archive
