#pragma once
// What this binding calls of the Channel Access client library, declared from
// the public Channel Access reference and resolved with dlsym. The library
// ships no headers on this platform.
#include <string>

namespace kel::pvwatch::ca {

using chid = struct oldChannelNotify*;
using evid = struct oldSubscription*;
using chtype = long;
struct ClientContext;

struct connection_handler_args {
    chid chan;
    long op;
};
struct event_handler_args {
    void* usr;
    chid chan;
    long type;
    long count;
    const void* dbr;
    int status;
};
using ConnectionCallback = void(connection_handler_args);
using EventCallback = void(event_handler_args);

inline constexpr int ca_enable_preemptive_callback = 1;
inline constexpr long CA_OP_CONN_UP = 6;
inline constexpr long CA_OP_CONN_DOWN = 7;
inline constexpr long DBE_VALUE = 1;
inline constexpr long DBE_ALARM = 4;
inline constexpr unsigned CA_PRIORITY_DEFAULT = 0;
inline bool succeeded(int status) { return (status & 1) != 0; }

// Field types 0..6 (string, short, float, enum, char, long, double); the
// matching request type with status, severity and time stamp is 14 + field type.
inline constexpr long DBF_STRING = 0, DBF_SHORT = 1, DBF_FLOAT = 2, DBF_ENUM = 3, DBF_CHAR = 4, DBF_LONG = 5,
                      DBF_DOUBLE = 6;
inline constexpr long DBR_TIME_OFFSET = 14;
inline constexpr std::size_t MAX_STRING_SIZE = 40;

struct Library {
    int (*ca_context_create)(int);
    ClientContext* (*ca_current_context)();
    int (*ca_attach_context)(ClientContext*);
    int (*ca_create_channel)(const char*, ConnectionCallback*, void*, unsigned, chid*);
    int (*ca_clear_channel)(chid);
    int (*ca_create_subscription)(chtype, unsigned long, chid, long, EventCallback*, void*, evid*);
    int (*ca_clear_subscription)(evid);
    int (*ca_flush_io)();
    short (*ca_field_type)(chid);
    unsigned long (*ca_element_count)(chid);
    const char* (*ca_name)(chid);
    void* (*ca_puser)(chid);
    const char* (*ca_message)(long);

    ClientContext* context = nullptr;

    // Makes the calling thread a thread of the process's context.
    void attach() const;
};

// The loaded library with the process's context; throws
// ChannelAccessUnavailable when it cannot be had.
const Library& library();

}  // namespace kel::pvwatch::ca
