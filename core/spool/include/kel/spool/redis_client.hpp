#pragma once
// RedisClient: one connection to one Redis server, opened on the first
// command, with bounded waits. Commands go as argument vectors with explicit
// lengths, so records travel as binary.
//
// Connection rules, so that a restarted server loses or doubles nothing:
//  - before a command, a connection that shows end-of-file (or anything
//    unasked for) is closed and a new one opened;
//  - a command whose sending fails is sent once more on a new connection
//    (a partly sent command is never executed by the server; commands sent
//    together go as one transaction where that matters, see transaction());
//  - a command that was sent but not answered is reported, never sent again
//    (the server may have applied it); the connection is dropped.
// Every new connection selects the client's database first.
//
// Waits: the connection is made within the connect time-out. The command
// time-out bounds the silence of a connection, not the length of a transfer:
// a command fails when the server takes none of it, or sends nothing of its
// answer, for that long; an answer of any size that keeps coming is read
// whole, as much as the socket holds at each wakeup. Every wait, the
// connect's included, is a poll of the client's own on a non-blocking socket,
// which a signal does not end: a SIGTERM that lands in one only starts the
// process's exit (exit_flush.hpp), and from then on every wait also ends at
// the exit's one deadline, so neither a server that takes no connection, nor
// a frozen one, nor a long answer holds the exit longer than its bound.
//
// Not for concurrent use: one caller at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/buffer.hpp"

struct redisContext;
struct redisReply;

namespace kel {

class ReplyBuilder;

struct RedisTimeouts {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds command{10000};
};

// A reply of the server, shared; element bytes point into it.
class RedisReply {
public:
    RedisReply() = default;
    explicit RedisReply(std::shared_ptr<redisReply> reply);

    bool is_nil() const;
    bool is_integer() const;
    bool is_string() const;
    bool is_array() const;
    bool is_error() const;
    std::int64_t integer() const;
    // The text of a string, status or error reply.
    std::string text() const;
    // The bytes of a string reply, sharing the reply.
    Buffer bytes() const;
    // Elements of an array reply.
    std::size_t size() const;
    bool element_is_nil(std::size_t i) const;
    Buffer element(std::size_t i) const;
    // element(i).size(), without taking a share of the reply
    std::size_t element_size(std::size_t i) const;
    // Element i as a reply of its own, sharing this one.
    RedisReply at(std::size_t i) const;

private:
    std::shared_ptr<redisReply> reply_;
};

// One command: its arguments.
using RedisArgs = std::vector<std::string_view>;

class RedisClient {
public:
    RedisClient(std::string host, int port, int db, RedisTimeouts timeouts = {});
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Sends one command and returns its reply. `key` names the key for
    // error texts. Throws SpoolError (an error reply included).
    RedisReply command(const RedisArgs& args, std::string_view key = {});
    // Sends the commands in one write and returns their replies, in order.
    // An error reply among them fails the call once every reply is read.
    // Error texts name the first command.
    std::vector<RedisReply> commands(const std::vector<RedisArgs>& batch, std::string_view key = {});
    // MULTI, the commands and EXEC in one write: the server applies them
    // together or not at all (a connection lost before EXEC applies none, so
    // a transaction not wholly sent is sent once more like a command).
    // Returns the commands' replies (EXEC's elements), an error reply of one
    // of them as such (is_error: the others were applied all the same).
    // Error texts name the first command.
    std::vector<RedisReply> transaction(const std::vector<RedisArgs>& batch, std::string_view key = {});
    // An error reply (one of a transaction's, say) as the failure of
    // `command` on `key`: SpoolError, worded as every failed command's.
    void check_reply(const RedisReply& reply, const std::string& command, std::string_view key = {}) const;
    // One command (a script, say) whose error texts name `name`, the command
    // it stands for.
    RedisReply command_as(const std::string& name, const RedisArgs& args, std::string_view key = {});

    // Where a command may be sent: on a new connection when the one open is
    // gone, or only on the connection open now (`same`: SpoolError, nothing
    // sent, when it is gone or the sending fails), for a caller that checked
    // something on it first.
    enum class Connection { any, same };
    // The same in two steps, so that the server works on the commands while
    // the caller does something else: `ask` sends them (as `commands` does,
    // an answer still due dropped first), `answer`/`answers` wait for their
    // replies, the silence counted from then. Replies left waiting are held
    // by the server and the kernel, not by this process.
    void ask(const RedisArgs& args, std::string_view key = {}, Connection where = Connection::any);
    void ask(const std::vector<RedisArgs>& batch, std::string_view key = {}, Connection where = Connection::any);
    RedisReply answer();
    std::vector<RedisReply> answers();
    // The answer due is not wanted: its connection is closed (the next
    // command opens another).
    void drop_answer();

    // The connection open now: a number new to every connection this client
    // makes; 0 while none is open.
    std::uint64_t connection() const;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    int db() const { return db_; }
    const RedisTimeouts& timeouts() const { return timeouts_; }
    // "host:port/db", as error texts name the server.
    std::string server() const;

private:
    struct ContextFree {
        void operator()(redisContext* c) const;
    };
    using Context = std::unique_ptr<redisContext, ContextFree>;

    using Clock = std::chrono::steady_clock;
    // How a wait for the socket ended.
    enum class Wait { ready, timed_out, exit_bound };
    void open(const std::string& command, std::string_view key);
    // Waits until the connection being made is made, within the connect
    // time-out (and the exit's bound); SpoolError when it is not.
    void wait_connected(const std::string& command, std::string_view key);
    bool connection_is_stale() const;
    // Waits until the socket is ready for `events`, at most until `until`
    // (and the exit's deadline once the process is ending).
    Wait wait_for(short events, Clock::time_point until);
    // Why a wait ended, `got` bytes of the answer having come.
    std::string wait_text(Wait how, std::size_t got) const;
    // The process is ending and its exit's deadline has passed.
    bool past_exit_bound() const;
    // ask(), error texts naming the command `name`.
    void ask_as(const std::string& name, const std::vector<RedisArgs>& batch, std::string_view key, Connection where);
    bool send(const std::vector<RedisArgs>& batch);
    // The replies of `count` commands sent.
    std::vector<RedisReply> receive(const std::string& command, std::string_view key, std::size_t count);
    [[noreturn]] void fail(const std::string& command, std::string_view key, const std::string& reason) const;

    std::string host_;
    int port_;
    int db_;
    RedisTimeouts timeouts_;
    std::unique_ptr<ReplyBuilder> replies_;  // outlives the context whose answers it builds
    Context context_;
    std::uint64_t connections_ = 0;  // connections made so far; the open one's number
    // The commands whose answers are due: the first one's name, the key for
    // error texts, and how many replies.
    struct Due {
        std::string command;
        std::string key;
        std::size_t count;
    };
    std::optional<Due> due_;
    // What one read takes from the socket at most.
    static constexpr std::size_t kReadBuffer = 1 << 20;
    std::unique_ptr<char[]> read_buffer_;
};

}  // namespace kel
