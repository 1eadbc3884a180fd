// A user code file for the loader tests. Its top-level code appends
// PLUGIN_TAG to the file named by KEL_LOADER_LOG; it exports `shared`
// (a processing function that stamps PLUGIN_TAG), `answer` (an int) and
// `greeting` (a text). PLUGIN_FAILS makes that top-level code throw,
// PLUGIN_STATIC_THROWS a static initialiser.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "kel/plugin.hpp"
#include "kel/value.hpp"

#ifdef PLUGIN_UNRESOLVED
extern "C" int kel_test_symbol_nobody_defines();
#endif

namespace {

void shared(kel::Value& record) {
    record["by"] = PLUGIN_TAG;
#ifdef PLUGIN_UNRESOLVED
    record["n"] = kel_test_symbol_nobody_defines();
#endif
}

#ifdef PLUGIN_STATIC_THROWS
// Failing top-level code in the wrong place: a static initialiser.
struct ThrowsWhenBuilt {
    ThrowsWhenBuilt() { throw std::runtime_error("static initialiser of " PLUGIN_TAG " failed"); }
};
const ThrowsWhenBuilt throws_when_loaded;
#endif

}  // namespace

KEL_EXPORT(shared, shared)
KEL_EXPORT(answer, 42)
KEL_EXPORT(greeting, std::string("hello from " PLUGIN_TAG))

KEL_MODULE_INIT {
    if (const char* log = std::getenv("KEL_LOADER_LOG")) std::ofstream(log, std::ios::app) << PLUGIN_TAG << "\n";
#ifdef PLUGIN_FAILS
    throw std::runtime_error("top-level code of " PLUGIN_TAG " failed");
#endif
}
