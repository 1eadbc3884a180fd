#include "kel/spool/redis_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <hiredis/hiredis.h>
#include <hiredis/sds.h>

#include "kel/exit_flush.hpp"
#include "kel/spool/spool_error.hpp"
#include "reply_builder.hpp"

namespace kel {

namespace {

// Keys may hold any byte: shown as text up to a printable length.
std::string key_text(std::string_view key) {
    std::string out;
    for (char c : key.substr(0, 200)) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    if (key.size() > 200) out += "...";
    return out;
}

// The longest one wait of a command goes without looking whether the process is ending.
constexpr std::chrono::milliseconds kWaitSlice{100};

std::string exit_bound_text() {
    return "the exit's bound (KEL_EXIT_FLUSH_MS=" + std::to_string(exit_flush_ms()) + ") ran out";
}

}  // namespace

RedisReply::RedisReply(std::shared_ptr<redisReply> reply) : reply_(std::move(reply)) {}

bool RedisReply::is_nil() const { return !reply_ || reply_->type == REDIS_REPLY_NIL; }
bool RedisReply::is_integer() const { return reply_ && reply_->type == REDIS_REPLY_INTEGER; }
bool RedisReply::is_string() const { return reply_ && reply_->type == REDIS_REPLY_STRING; }
bool RedisReply::is_array() const { return reply_ && reply_->type == REDIS_REPLY_ARRAY; }
bool RedisReply::is_error() const { return reply_ && reply_->type == REDIS_REPLY_ERROR; }
std::int64_t RedisReply::integer() const { return is_integer() ? reply_->integer : 0; }

std::string RedisReply::text() const {
    if (!reply_ || !(is_string() || is_error() || reply_->type == REDIS_REPLY_STATUS)) return {};
    return std::string(reply_->str, reply_->len);
}

Buffer RedisReply::bytes() const {
    if (!is_string() || reply_->len == 0) return Buffer();
    return Buffer(reinterpret_cast<const std::byte*>(reply_->str), reply_->len, reply_);
}

std::size_t RedisReply::size() const { return is_array() ? reply_->elements : 0; }

bool RedisReply::element_is_nil(std::size_t i) const {
    return i >= size() || reply_->element[i]->type == REDIS_REPLY_NIL;
}

Buffer RedisReply::element(std::size_t i) const {
    if (i >= size()) return Buffer();
    const redisReply* e = reply_->element[i];
    if (e->type != REDIS_REPLY_STRING || e->len == 0) return Buffer();
    return Buffer(reinterpret_cast<const std::byte*>(e->str), e->len, reply_);
}

std::size_t RedisReply::element_size(std::size_t i) const {
    if (i >= size()) return 0;
    const redisReply* e = reply_->element[i];
    return e->type == REDIS_REPLY_STRING ? e->len : 0;
}

RedisReply RedisReply::at(std::size_t i) const {
    RedisReply element;
    if (i < size()) element.reply_ = std::shared_ptr<redisReply>(reply_, reply_->element[i]);
    return element;
}

void RedisClient::ContextFree::operator()(redisContext* c) const { redisFree(c); }

RedisClient::RedisClient(std::string host, int port, int db, RedisTimeouts timeouts)
    : host_(std::move(host)),
      port_(port),
      db_(db),
      timeouts_(timeouts),
      replies_(std::make_unique<ReplyBuilder>()),
      read_buffer_(new char[kReadBuffer]) {}

RedisClient::~RedisClient() = default;

std::string RedisClient::server() const { return host_ + ":" + std::to_string(port_) + "/" + std::to_string(db_); }

void RedisClient::fail(const std::string& command, std::string_view key, const std::string& reason) const {
    throw SpoolError(server(), command, key_text(key), reason);
}

void RedisClient::open(const std::string& command, std::string_view key) {
    context_.reset();
    // Once the process is ending, a connection is made within its exit's bound, or not at all.
    if (past_exit_bound()) fail(command, key, "not sent: " + exit_bound_text());
    // The connection is begun without waiting and waited for by a poll of
    // ours (wait_connected), bounded by the connect time-out and the exit's
    // bound and going on after a signal, never by the library's own wait,
    // which a signal ends with EINTR ("poll(2): Interrupted system call").
    Context c;
    while (true) {
        c.reset(redisConnectNonBlock(host_.c_str(), port_));
        if (!c) fail(command, key, "cannot connect: out of memory");
        // A signal that ends the connect call itself (the library then gives
        // up the socket; errno tells, as the library documents for I/O
        // errors): the connection is begun again, within the exit's bound.
        if (c->err == REDIS_ERR_IO && errno == EINTR && !past_exit_bound()) continue;
        break;
    }
    if (c->err) fail(command, key, std::string("cannot connect: ") + c->errstr);
    context_ = std::move(c);
    replies_->attach(*context_);
    ++connections_;
    wait_connected(command, key);
    // Every wait of a command is a poll of ours, bounded by the command's
    // time-out and, once the process is ending, by its exit's bound: the
    // socket never blocks.
    const int flags = ::fcntl(context_->fd, F_GETFL);
    if (flags < 0 || ::fcntl(context_->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const std::string why = std::strerror(errno);
        context_.reset();
        fail(command, key, "cannot make the connection non-blocking: " + why);
    }
    context_->flags &= ~REDIS_BLOCK;
    const std::string db = std::to_string(db_);
    if (!send({{"SELECT", db}})) {
        std::string why = context_->errstr;
        context_.reset();
        fail(command, key, "cannot select database " + db + ": " + why);
    }
    try {
        receive(command, key, 1);
    } catch (const SpoolError& e) {
        context_.reset();  // a connection on another database must not serve
        fail(command, key, "cannot select database " + db + ": " + e.reason);
    }
}

void RedisClient::wait_connected(const std::string& command, std::string_view key) {
    const Wait how = wait_for(POLLOUT, Clock::now() + timeouts_.connect);
    std::string why;
    if (how != Wait::ready) {
        why = how == Wait::exit_bound ? exit_bound_text()
                                      : "no connection within " + std::to_string(timeouts_.connect.count()) + " ms";
    } else {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(context_->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error != 0) why = std::strerror(error);
    }
    if (why.empty()) return;
    context_.reset();
    fail(command, key, "cannot connect: " + why);
}

bool RedisClient::connection_is_stale() const {
    if (context_->err) return true;
    pollfd p{context_->fd, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);  // a signal tells nothing of the connection: look again
    if (n <= 0) return false;  // nothing pending: the connection looks alive
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    // Readable with no command outstanding: either end-of-file (the server
    // closed the connection) or bytes nobody asked for. Either way the
    // connection cannot carry the next command's answer.
    return true;
}

RedisClient::Wait RedisClient::wait_for(short events, Clock::time_point until) {
    while (true) {
        Clock::time_point end = until;
        const bool ending = exit_started();
        if (ending) end = std::min(end, exit_flush_deadline());
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return ending && end < until ? Wait::exit_bound : Wait::timed_out;
        // In slices, so that an exit that starts meanwhile bounds the wait.
        pollfd p{context_->fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kWaitSlice).count()));
        if (n > 0) return Wait::ready;
        if (n < 0 && errno != EINTR) return Wait::ready;  // the read or write that follows tells why
    }
}

std::string RedisClient::wait_text(Wait how, std::size_t got) const {
    if (how == Wait::exit_bound) return exit_bound_text();
    const std::string ms = std::to_string(timeouts_.command.count()) + " ms";
    if (got == 0) return "no answer within " + ms;
    return "the answer stopped after " + std::to_string(got) + " bytes: nothing more for " + ms;
}

bool RedisClient::past_exit_bound() const { return exit_started() && Clock::now() >= exit_flush_deadline(); }

bool RedisClient::send(const std::vector<RedisArgs>& batch) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const RedisArgs& args : batch) {
        argv.clear();
        lengths.clear();
        for (std::string_view a : args) {
            argv.push_back(a.data());
            lengths.push_back(a.size());
        }
        if (redisAppendCommandArgv(context_.get(), static_cast<int>(args.size()), argv.data(), lengths.data()) !=
            REDIS_OK)
            return false;
    }
    // The time-out bounds the silence of the connection, not the length of
    // the transfer: every byte the server takes starts it anew.
    Clock::time_point until = Clock::now() + timeouts_.command;
    int done = 0;
    while (true) {
        const std::size_t left = sdslen(context_->obuf);
        if (redisBufferWrite(context_.get(), &done) != REDIS_OK) return false;
        if (done) return true;
        if (sdslen(context_->obuf) < left) {
            until = Clock::now() + timeouts_.command;
            if (!past_exit_bound()) continue;
        }
        if (const Wait how = past_exit_bound() ? Wait::exit_bound : wait_for(POLLOUT, until); how != Wait::ready) {
            // Not wholly sent: the server never runs it.
            const std::string why = "not wholly sent: " + wait_text(how, 0);
            std::snprintf(context_->errstr, sizeof context_->errstr, "%s", why.c_str());
            return false;
        }
    }
}

std::vector<RedisReply> RedisClient::receive(const std::string& command, std::string_view key, std::size_t count) {
    std::vector<RedisReply> replies;
    replies.reserve(count);
    std::string why;
    std::size_t got = 0;  // bytes of the answers read so far
    Clock::time_point until = Clock::now() + timeouts_.command;
    // An answer takes the server a round trip: the first read waits for it
    // rather than find the socket empty (one system call less per command).
    // Whatever ends that wait, the read then tells, as any other.
    bool waited = false;
    while (why.empty() && replies.size() < count) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(context_.get(), &raw) != REDIS_OK) {
            why = context_->errstr[0] ? context_->errstr : "an unreadable answer";
            break;
        }
        if (raw) {
            replies.emplace_back(replies_->take(raw));
            continue;
        }
        if (!waited) {
            waited = true;
            (void)wait_for(POLLIN, until);
        }
        // As much as the socket holds, in large reads; a wait only when it is empty.
        const ssize_t n = ::recv(context_->fd, read_buffer_.get(), kReadBuffer, 0);
        if (n > 0) {
            if (redisReaderFeed(context_->reader, read_buffer_.get(), static_cast<size_t>(n)) != REDIS_OK) {
                why = "an unreadable answer";
                break;
            }
            got += static_cast<std::size_t>(n);
            until = Clock::now() + timeouts_.command;  // the server answers: the silence starts anew
            if (past_exit_bound()) why = wait_text(Wait::exit_bound, got);
        } else if (n == 0) {
            why = got ? "the server closed the connection after " + std::to_string(got) + " bytes of the answer"
                      : "the server closed the connection";
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why = std::string("cannot read: ") + std::strerror(errno);
        } else if (const Wait how = wait_for(POLLIN, until); how != Wait::ready) {
            why = wait_text(how, got);
        }
    }
    if (replies.size() < count) {
        context_.reset();
        SpoolError error(server(), command, key_text(key), "sent, but no answer (it may have been applied): " + why);
        error.maybe_applied = true;
        throw error;
    }
    // Every reply is read, so the connection serves on after an error reply.
    for (const RedisReply& reply : replies) check_reply(reply, command, key);
    return replies;
}

void RedisClient::check_reply(const RedisReply& reply, const std::string& command, std::string_view key) const {
    if (reply.is_error()) fail(command, key, "error reply: " + reply.text());
}

RedisReply RedisClient::command(const RedisArgs& args, std::string_view key) {
    ask(args, key);
    return answer();
}

RedisReply RedisClient::command_as(const std::string& name, const RedisArgs& args, std::string_view key) {
    ask_as(name, {args}, key, Connection::any);
    return answer();
}

std::vector<RedisReply> RedisClient::commands(const std::vector<RedisArgs>& batch, std::string_view key) {
    ask(batch, key);
    return answers();
}

std::vector<RedisReply> RedisClient::transaction(const std::vector<RedisArgs>& batch, std::string_view key) {
    std::vector<RedisArgs> whole;
    whole.reserve(batch.size() + 2);
    whole.push_back({"MULTI"});
    whole.insert(whole.end(), batch.begin(), batch.end());
    whole.push_back({"EXEC"});
    const std::string name = batch.empty() || batch.front().empty() ? "EXEC" : std::string(batch.front().front());
    ask_as(name, whole, key, Connection::any);
    // A command the server refused to queue fails the call with its error
    // (and EXEC, answered EXECABORT, applied none of them).
    const RedisReply exec = answers().back();
    if (!exec.is_array() || exec.size() != batch.size())
        fail(name, key, "the transaction was not applied (EXEC answered no list of " + std::to_string(batch.size()) +
                            " replies)");
    std::vector<RedisReply> replies;
    replies.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) replies.push_back(exec.at(i));
    return replies;
}

void RedisClient::ask(const RedisArgs& args, std::string_view key, Connection where) {
    ask(std::vector<RedisArgs>{args}, key, where);
}

void RedisClient::ask(const std::vector<RedisArgs>& batch, std::string_view key, Connection where) {
    ask_as(batch.empty() || batch.front().empty() ? std::string() : std::string(batch.front().front()), batch, key,
           where);
}

void RedisClient::ask_as(const std::string& name, const std::vector<RedisArgs>& batch, std::string_view key,
                         Connection where) {
    drop_answer();
    const bool same = where == Connection::same;
    if (!context_ || connection_is_stale()) {
        if (same) {
            context_.reset();
            fail(name, key, "not sent: the connection it was meant for is gone");
        }
        open(name, key);
    }
    if (!send(batch)) {
        if (same) {
            const std::string why = context_->errstr;
            context_.reset();
            fail(name, key, "cannot send on the connection it was meant for: " + why);
        }
        open(name, key);  // once more, on a new connection
        if (!send(batch)) {
            std::string why = context_->errstr;
            context_.reset();
            fail(name, key, "cannot send: " + why);
        }
    }
    due_.emplace(Due{name, std::string(key), batch.size()});
}

RedisReply RedisClient::answer() { return answers().front(); }

std::vector<RedisReply> RedisClient::answers() {
    if (!due_) throw SpoolError(server(), "", "", "no command waits for its answer");
    const Due due = std::move(*due_);
    due_.reset();
    return receive(due.command, due.key, due.count);
}

void RedisClient::drop_answer() {
    if (!due_) return;
    due_.reset();
    context_.reset();
}

std::uint64_t RedisClient::connection() const { return context_ ? connections_ : 0; }

}  // namespace kel
