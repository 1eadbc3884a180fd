/*
 * Lets the hiredis reader build each answer's reply tree inside one ReplyBlocks arena instead of
 * separate heap objects. attach installs the callbacks and points the reader at the builder; each
 * callback places its reply node in the current answer's blocks and links it into its parent. Once
 * the reader hands back a whole answer, take returns it as a shared_ptr that owns those blocks, so
 * every reply node and string lives until the last share is released.
 */
#include "reply_builder.hpp"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kel {

namespace {

constexpr std::size_t kAlign = alignof(std::max_align_t);

// Rounds up to a multiple of kAlign so each part can hold any type; with an alignment of 16, 17
// bytes become 32.
std::size_t aligned(std::size_t bytes) { return (bytes + kAlign - 1) & ~(kAlign - 1); }

ReplyBuilder& builder_of(const redisReadTask* task) { return *static_cast<ReplyBuilder*>(task->privdata); }

// The library's reader calls these from C: nothing may leave them by an
// exception; a null answer tells it that memory ran out.
template <typename Make>
void* made(Make&& make) noexcept {
    try {
        return make();
    } catch (...) {
        // A null result tells the reader that memory ran out.
        return nullptr;
    }
}

}  // namespace

void* ReplyBlocks::take(std::size_t bytes) {
    bytes = aligned(bytes);
    // Parts above 16 KiB get a block of their own, so they never force the shared blocks to grow.
    if (bytes > kLargest / 4) return fresh(bytes);
    if (bytes > left_) {
        // Whatever was left in the old block is abandoned. For example, with last_ at 256 and 300
        // bytes wanted, the new block is max(min(512, 65536), 300) = 512.
        last_ = std::max(std::min(2 * last_, kLargest), bytes);
        at_ = fresh(last_);
        left_ = last_;
    }
    std::byte* part = at_;
    at_ += bytes;
    left_ -= bytes;
    return part;
}

std::byte* ReplyBlocks::fresh(std::size_t bytes) {
    // Each block is kept in blocks_, so it is freed along with the ReplyBlocks.
    blocks_.emplace_back(new std::byte[bytes]);
    return blocks_.back().get();
}

void ReplyBuilder::attach(redisContext& context) {
    // One static table serves every context; privdata is what tells the callbacks which builder to
    // use.
    static redisReplyObjectFunctions functions{&ReplyBuilder::string, &ReplyBuilder::array, &ReplyBuilder::integer,
                                               &ReplyBuilder::nil, &ReplyBuilder::drop};
    context.reader->fn = &functions;
    context.reader->privdata = this;
}

std::shared_ptr<redisReply> ReplyBuilder::take(void* answer) {
    // The aliasing constructor shares ownership of the blocks while pointing at the root reply.
    return std::shared_ptr<redisReply>(std::move(building_), static_cast<redisReply*>(answer));
}

redisReply* ReplyBuilder::object(const redisReadTask* task, int type) {
    if (!task->parent) building_ = std::make_shared<ReplyBlocks>();  // a new answer begins
    auto* reply = new (building_->take(sizeof(redisReply))) redisReply{};
    reply->type = type;
    // A child node stores itself in its parent's element slot at its index.
    if (task->parent) static_cast<redisReply*>(task->parent->obj)->element[task->idx] = reply;
    return reply;
}

void* ReplyBuilder::string(const redisReadTask* task, char* text, std::size_t length) {
    return made([&] {
        ReplyBuilder& builder = builder_of(task);
        redisReply* reply = builder.object(task, task->type);
        auto* copy = static_cast<char*>(builder.building_->take(length + 1));
        std::memcpy(copy, text, length);
        // The copy ends with a NUL, but len leaves that byte out, as the library's own strings do.
        copy[length] = '\0';
        reply->str = copy;
        reply->len = length;
        return reply;
    });
}

void* ReplyBuilder::array(const redisReadTask* task, int elements) {
    return made([&] {
        ReplyBuilder& builder = builder_of(task);
        redisReply* reply = builder.object(task, REDIS_REPLY_ARRAY);
        if (elements > 0) {
            const std::size_t bytes = static_cast<std::size_t>(elements) * sizeof(redisReply*);
            // The element array is zeroed, so any slot not yet filled when a read fails stays
            // null.
            reply->element = static_cast<redisReply**>(std::memset(builder.building_->take(bytes), 0, bytes));
        }
        reply->elements = static_cast<std::size_t>(elements);
        return reply;
    });
}

void* ReplyBuilder::integer(const redisReadTask* task, long long value) {
    return made([&] {
        redisReply* reply = builder_of(task).object(task, REDIS_REPLY_INTEGER);
        reply->integer = value;
        return reply;
    });
}

void* ReplyBuilder::nil(const redisReadTask* task) {
    return made([&] { return builder_of(task).object(task, REDIS_REPLY_NIL); });
}

void ReplyBuilder::drop(void*) {
    // The unfinished answer's blocks are the builder's: freed when the next
    // answer begins, or with the builder.
}

}  // namespace kel
