/*
 * Runs a throwaway redis-server child for tests, plus a hiredis connection that checks the
 * server's state. RedisServer tries free ports and spawns the server with saving off and its
 * folder in a TempDir, then polls PING until PONG. pause() and resume() keep a flag, so each
 * signal is sent only on a real change, and stop() resumes before it ends the child. RedisProbe
 * connects lazily, selects its database on each new connection, and retries a failed command once
 * on a fresh connection. Its wait helpers poll LLEN or CLIENT LIST every 10 ms until the condition
 * holds or the deadline passes.
 */
#include "kel_test/redis.hpp"

#include <hiredis/hiredis.h>

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kel_test/ports.hpp"

namespace kel_test {

namespace {

using namespace std::chrono_literals;

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

// The connect timeout is 2 s; the 20 s command timeout set next makes a command to a paused server
// fail after 20 s instead of blocking for good. A context that was allocated but carries an error
// is freed by the unique_ptr when null is returned.
Context connect(int port) {
    timeval tv{2, 0};
    Context c(redisConnectWithTimeout("127.0.0.1", port, tv));
    if (!c || c->err) return nullptr;
    redisSetTimeout(c.get(), timeval{20, 0});
    return c;
}

// Array elements keep only their str/len bytes and nil becomes absent, which fits arrays of
// strings such as LRANGE's answer.
RedisAnswer flatten(const redisReply* r) {
    RedisAnswer a;
    switch (r->type) {
    case REDIS_REPLY_STRING: a.kind = "string"; a.text.assign(r->str, r->len); break;
    case REDIS_REPLY_STATUS: a.kind = "status"; a.text.assign(r->str, r->len); break;
    case REDIS_REPLY_ERROR: a.kind = "error"; a.text.assign(r->str, r->len); break;
    case REDIS_REPLY_INTEGER: a.kind = "integer"; a.integer = r->integer; break;
    case REDIS_REPLY_NIL: a.kind = "nil"; break;
    case REDIS_REPLY_ARRAY:
        a.kind = "array";
        for (std::size_t i = 0; i < r->elements; ++i) {
            const redisReply* e = r->element[i];
            if (e->type == REDIS_REPLY_NIL) a.elements.emplace_back(std::nullopt);
            else a.elements.emplace_back(std::string(e->str, e->len));
        }
        break;
    // Other reply types are kept only as the kind "other", with no text or integer.
    default: a.kind = "other";
    }
    return a;
}

// Each argument is sent with its explicit length, so arguments may hold any bytes, NUL included. A
// server error reply is returned as kind "error", not thrown. Only a null reply (I/O failure or
// timeout) throws, and it leaves the context's err set, which command() checks before
// reconnecting.
RedisAnswer run(redisContext* c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& s : args) {
        argv.push_back(s.data());
        lengths.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lengths.data()));
    if (!r) throw std::runtime_error(std::string("redis: ") + c->errstr);
    RedisAnswer a = flatten(r);
    freeReplyObject(r);
    return a;
}

}  // namespace

RedisServer::RedisServer() {
    // free_port's port can be taken by another process before redis binds it; start() sees that
    // server exit, and a fresh port is tried, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        if (start()) return;
    }
    throw std::runtime_error("redis-server did not start");
}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::start() {
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/redis-server",
        std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                 "no", "--dir", dir_.str()});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero timeout only checks whether the child has already been reaped.
        if (server_->wait(0ms)) break;  // ended: the port was taken meanwhile
        if (Context c = connect(port_)) {
            RedisAnswer a = run(c.get(), {"PING"});
            if (a.kind == "status" && a.text == "PONG") return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Destroying the ChildProcess stops and reaps it, and leaves running() false.
    server_.reset();
    return false;
}

void RedisServer::stop() {
    resume();  // a stopped process would not see the SIGTERM
    // Calling stop() again does nothing more, because server_ is already null.
    server_.reset();
}

void RedisServer::pause() {
    // With the flag, a second pause() does not signal again; ChildProcess::pause waits until the
    // process is really stopped.
    if (!server_ || paused_) return;
    server_->pause();
    paused_ = true;
}

void RedisServer::resume() {
    if (!server_ || !paused_) return;
    server_->resume();
    paused_ = false;
}

// port_ is kept so that clients set up with it reach the new server. Each of up to 50 start()
// attempts reuses that same port, where the constructor picks new ports instead. The new server
// starts with no data, since nothing was saved.
void RedisServer::restart() {
    stop();
    for (int attempt = 0; attempt < 50; ++attempt)
        if (start()) return;
    throw std::runtime_error("redis-server did not start again on port " + std::to_string(port_));
}

struct RedisProbe::Impl {
    int port;
    int db;
    Context context;
};

// The connection is made by the first command().
RedisProbe::RedisProbe(int port, int db) : impl_(new Impl{port, db, nullptr}) {}
RedisProbe::~RedisProbe() = default;

RedisAnswer RedisProbe::command(const std::vector<std::string>& args) {
    // When a context has err set, a new connection is made before sending. A command that fails on
    // it is sent once more on another new connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!impl_->context || impl_->context->err) {
            impl_->context = connect(impl_->port);
            if (!impl_->context) throw std::runtime_error("redis: cannot connect to port " + std::to_string(impl_->port));
            // The database choice belongs to one connection, so it is made again on every new one;
            // its answer is not checked.
            run(impl_->context.get(), {"SELECT", std::to_string(impl_->db)});
        }
        try {
            return run(impl_->context.get(), args);
        } catch (const std::runtime_error&) {
            impl_->context.reset();  // a server restarted meanwhile: once more on a new connection
            if (attempt == 1) throw;
        }
    }
    throw std::logic_error("unreachable");
}

std::vector<std::string> RedisProbe::list(const std::string& key) {
    std::vector<std::string> out;
    // A missing key gives an empty array; nil elements become empty strings.
    for (auto& e : command({"LRANGE", key, "0", "-1"}).elements) out.push_back(e.value_or(""));
    return out;
}

// A missing key gives 0. An error answer leaves integer at 0 as well.
long long RedisProbe::length(const std::string& key) { return command({"LLEN", key}).integer; }

bool RedisProbe::wait_for_length(const std::string& key, long long count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (length(key) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool RedisProbe::wait_for_answers_out(std::chrono::milliseconds timeout) {
    // A client's unsent answer is its output buffer (obl) and list (oll);
    // this probe's own line, whose answer is being made, is left out.
    auto unsent = [](const std::string& line) {
        // A client has nothing pending only when its line shows both obl=0 and oll=0. Any client
        // whose last command starts with "client", this probe included, is skipped.
        return line.find(" cmd=client") == std::string::npos &&
               (line.find(" obl=0 ") == std::string::npos || line.find(" oll=0 ") == std::string::npos);
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::istringstream list(command({"CLIENT", "LIST"}).text);
        bool out = true;
        // The scan stops at the first client with output still pending.
        for (std::string line; out && std::getline(list, line);) out = !unsent(line);
        if (out) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool RedisProbe::wait_for_sole_client(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const std::string list = command({"CLIENT", "LIST"}).text;
        // CLIENT LIST ends each client's line with a newline, so one newline or none means only
        // this probe is connected.
        if (std::count(list.begin(), list.end(), '\n') <= 1) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace kel_test
