/*
 * Loads the Channel Access client library with dlopen and resolves each function the monitors use
 * into a Library. It then creates the process's single preemptive client context. library() does
 * this once per process: it remembers a failure and rethrows it to every later caller. Otherwise
 * it attaches the calling thread to that context before returning.
 */
#include "ca_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "kel/pvwatch/channel_access.hpp"

namespace kel::pvwatch::ca {

namespace {

constexpr const char* kDefaultLibrary = "libca.so.4.13.5";

// A library lacking any one of the symbols fails the whole load, naming the missing symbol.
template <typename F> void resolve(void* handle, const char* symbol, F& out) {
    void* found = ::dlsym(handle, symbol);
    if (!found) throw ChannelAccessUnavailable(std::string("Channel Access client library lacks ") + symbol);
    out = reinterpret_cast<F>(found);
}

Library load() {
    const char* configured = std::getenv("KEL_CA_LIBRARY");
    // A set but empty KEL_CA_LIBRARY counts as unset, so the default file is used.
    std::string file = configured && *configured ? configured : kDefaultLibrary;
    // RTLD_NOW resolves every symbol at load time, so an unresolvable dependency fails here rather
    // than at a later call.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        throw ChannelAccessUnavailable("Channel Access client library '" + file + "' not available: " +
                                       (why ? why : "unknown reason"));
    }
    // The library stays loaded for the life of the process: its threads run its code.
    Library lib{};
    resolve(handle, "ca_context_create", lib.ca_context_create);
    resolve(handle, "ca_current_context", lib.ca_current_context);
    resolve(handle, "ca_attach_context", lib.ca_attach_context);
    resolve(handle, "ca_create_channel", lib.ca_create_channel);
    resolve(handle, "ca_clear_channel", lib.ca_clear_channel);
    resolve(handle, "ca_create_subscription", lib.ca_create_subscription);
    resolve(handle, "ca_clear_subscription", lib.ca_clear_subscription);
    resolve(handle, "ca_flush_io", lib.ca_flush_io);
    resolve(handle, "ca_field_type", lib.ca_field_type);
    resolve(handle, "ca_element_count", lib.ca_element_count);
    resolve(handle, "ca_name", lib.ca_name);
    resolve(handle, "ca_puser", lib.ca_puser);
    resolve(handle, "ca_message", lib.ca_message);
    // Preemptive callbacks let the library run monitor callbacks on its own threads, without the
    // caller polling.
    int status = lib.ca_context_create(ca_enable_preemptive_callback);
    if (!succeeded(status))
        throw ChannelAccessUnavailable(std::string("Channel Access context not created: ") + lib.ca_message(status));
    // Kept so that threads other than the creating one can join this context through attach().
    lib.context = lib.ca_current_context();
    return lib;
}

}  // namespace

void Library::attach() const {
    // A thread already on this context is left as it is; any other thread is attached.
    if (ca_current_context() != context) ca_attach_context(context);
}

const Library& library() {
    // Loaded once; a failure is remembered and reported to every caller.
    static std::once_flag once;
    static Library lib;
    static std::string failure;
    std::call_once(once, [] {
        try {
            lib = load();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!failure.empty()) throw ChannelAccessUnavailable(failure);
    // Every caller's thread is attached here, because the context was made on whichever thread
    // called first.
    lib.attach();
    return lib;
}

}  // namespace kel::pvwatch::ca
