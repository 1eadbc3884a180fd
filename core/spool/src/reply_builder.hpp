#pragma once
// ReplyBuilder: makes a connection's reader build each answer of the server
// in blocks of its own, a few per answer, rather than in two allocations per
// element: a window of ten thousand records is one answer. The answer's
// reply objects are laid out as the library's own, and the answer's last
// share frees its blocks.
#include <cstddef>
#include <memory>
#include <vector>

struct redisContext;
struct redisReply;
struct redisReadTask;

namespace kel {

// The memory of one answer: blocks that double up to kLargest; a part
// larger than a quarter of that gets a block of its own.
class ReplyBlocks {
public:
    ReplyBlocks() = default;
    ReplyBlocks(const ReplyBlocks&) = delete;
    ReplyBlocks& operator=(const ReplyBlocks&) = delete;
    void* take(std::size_t bytes);

private:
    static constexpr std::size_t kFirst = 256;
    static constexpr std::size_t kLargest = 64 * 1024;
    std::byte* fresh(std::size_t bytes);
    alignas(alignof(std::max_align_t)) std::byte first_[kFirst];
    std::byte* at_ = first_;
    std::size_t left_ = kFirst;
    std::size_t last_ = kFirst;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

class ReplyBuilder {
public:
    // The context's reader builds its answers here from now on; this
    // outlives the context.
    void attach(redisContext& context);
    // The answer the reader has just given whole, owning its blocks.
    std::shared_ptr<redisReply> take(void* answer);

private:
    static void* string(const redisReadTask* task, char* text, std::size_t length);
    static void* array(const redisReadTask* task, int elements);
    static void* integer(const redisReadTask* task, long long value);
    static void* nil(const redisReadTask* task);
    static void drop(void* answer);
    redisReply* object(const redisReadTask* task, int type);

    // The answer being read; an answer left unfinished (a read that failed)
    // is freed when the next begins, or with the builder.
    std::shared_ptr<ReplyBlocks> building_;
};

}  // namespace kel
