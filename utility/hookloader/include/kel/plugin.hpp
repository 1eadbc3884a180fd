#pragma once
// Writing a user code file: a shared object (.so) that the loader opens with
// dlopen(RTLD_NOW | RTLD_LOCAL). Its top-level names are what it exports
// with KEL_EXPORT, in declaration order; its top-level code is its static
// initialisers and, when it defines one, KEL_MODULE_INIT. A processing
// function has the signature void(kel::Value& record) and acts in place:
//
//     #include "kel/plugin.hpp"
//     #include "kel/value.hpp"
//
//     void mark(kel::Value& record) { record["marked"] = true; }
//     KEL_EXPORT(mark, mark)
//
//     KEL_MODULE_INIT { /* runs once, when the file is loaded; may throw */ }
//
// Anything copyable can be exported (functions, values, objects); the loader
// hands it out unchanged as a std::any. The mergers take a processing function
// exported as a function or as a std::function<void(kel::Value&)>; export a
// lambda through either (`+[](kel::Value& r) {...}` for one without captures).
//
// Top-level code that can fail (opening a file, reading settings, connecting
// to anything) belongs in KEL_MODULE_INIT. What it throws becomes the loader's
// line "Error loading module <path>: <message>"; the file is not kept, the
// other files of the folder still load and the host goes on. A static
// initialiser must not throw: the constructor of a namespace-scope object,
// an initialiser of a namespace-scope variable or the object given to
// KEL_EXPORT run inside dlopen, where no exception can be caught, and one
// that escapes ends the host process (std::terminate), taking every scan it
// holds with it. Keep them to plain values; build anything else in
// KEL_MODULE_INIT.
#include <any>
#include <string>
#include <utility>
#include <vector>

namespace kel::plugin {

using Export = std::pair<std::string, std::any>;
using Exports = std::vector<Export>;

// Name of the function through which the loader reads a plug-in's exports.
inline constexpr const char* kExportsSymbol = "kel_plugin_exports";
// Name of a plug-in's optional top-level code.
inline constexpr const char* kModuleInitSymbol = "kel_module_init";

namespace detail {

// One list per plug-in: hidden, so that neither the host nor another plug-in
// ever binds to it.
__attribute__((visibility("hidden"))) inline Exports& exports() {
    static Exports list;
    return list;
}

struct __attribute__((visibility("hidden"))) Registrar {
    template <typename T>
    Registrar(const char* name, T&& object) {
        exports().emplace_back(name, std::any(std::forward<T>(object)));
    }
};

}  // namespace detail
}  // namespace kel::plugin

#define KEL_PLUGIN_JOIN2(a, b) a##b
#define KEL_PLUGIN_JOIN(a, b) KEL_PLUGIN_JOIN2(a, b)

// Exports `object` under the name `name` (an identifier).
#define KEL_EXPORT(name, object)                                                                  \
    namespace {                                                                                   \
    const ::kel::plugin::detail::Registrar KEL_PLUGIN_JOIN(kel_plugin_export_, __COUNTER__){#name, \
                                                                                          object}; \
    }

// The plug-in's top-level code, run once after its static initialisers; the
// place for anything that may throw.
#define KEL_MODULE_INIT extern "C" __attribute__((visibility("default"))) void kel_module_init()

// The loader's side includes this header with KEL_PLUGIN_HOST defined and so
// defines no exports of its own.
#ifndef KEL_PLUGIN_HOST
extern "C" __attribute__((visibility("default"), used)) inline const ::kel::plugin::Exports* kel_plugin_exports() {
    return &::kel::plugin::detail::exports();
}
#endif
