/*
 * Provides stop flags that work across fork. SharedEvents maps a block of 32-bit words that stays
 * shared with child processes, and acquire() hands out a free word as a SharedEvent, which keeps
 * the block alive through a shared_ptr. set() stores 1 and wakes every futex waiter; wait_for()
 * rechecks the word and sleeps on the futex while it reads 0. The taken_ bookkeeping lives in
 * ordinary memory, so it reflects only the process that acquired the slot; a slot becomes free
 * again when its SharedEvent is destroyed.
 */
#include "kel/process/shared_event.hpp"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kel::process {

// The mapping and which of its words this process has handed out.
class SharedEventBlock {
public:
    explicit SharedEventBlock(std::size_t slots) : slots_(slots), taken_(slots, false) {
        bytes_ = slots * sizeof(std::uint32_t);
        // MAP_SHARED with MAP_ANONYMOUS keeps the pages shared with processes forked after this
        // point, which is how a parent's set() reaches a child.
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mapping the shared event");
        words_ = static_cast<std::uint32_t*>(p);
    }
    ~SharedEventBlock() { ::munmap(words_, bytes_); }
    SharedEventBlock(const SharedEventBlock&) = delete;
    SharedEventBlock& operator=(const SharedEventBlock&) = delete;

    // No bounds check: slot must be below slots_.
    std::uint32_t* word(std::size_t slot) { return words_ + slot; }

    std::size_t slots_;
    std::vector<bool> taken_;

private:
    std::uint32_t* words_ = nullptr;
    std::size_t bytes_ = 0;
};

namespace {

// The word is only ever touched through atomic references: plain 32-bit
// atomics are lock-free and address-free, so they work across processes.
std::atomic_ref<std::uint32_t> atomic(std::uint32_t* word) { return std::atomic_ref<std::uint32_t>(*word); }

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
    // Not FUTEX_PRIVATE_FLAG: waiters and wakers are different processes.
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

SharedEvent::SharedEvent(std::shared_ptr<SharedEventBlock> block, std::size_t slot)
    : block_(std::move(block)), slot_(slot), word_(block_->word(slot)) {}

// Frees the slot for the next acquire(); the shared word keeps its value until acquire() clears
// it.
SharedEvent::~SharedEvent() { block_->taken_[slot_] = false; }

void SharedEvent::set() {
    atomic(word_).store(1);
    // The store comes before the wake, so a waiter that re-reads after waking, or whose FUTEX_WAIT
    // compares against 0, sees the 1 and no wake is lost.
    futex(word_, FUTEX_WAKE, INT_MAX, nullptr);
}

void SharedEvent::clear() { atomic(word_).store(0); }

bool SharedEvent::is_set() const { return atomic(word_).load() != 0; }

bool SharedEvent::wait_for(std::chrono::nanoseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (is_set()) return true;
        auto left = deadline - std::chrono::steady_clock::now();
        // The remaining time is split into the relative timespec FUTEX_WAIT takes: 1.25 s left
        // gives {1, 250000000}.
        if (left <= std::chrono::nanoseconds(0)) return false;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec ts{static_cast<time_t>(secs.count()),
                    static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
        // Sleeps only while the word still reads 0 (clear); EAGAIN, EINTR
        // and a time-out all lead back to the test above.
        futex(word_, FUTEX_WAIT, 0, &ts);
    }
}

SharedEvents::SharedEvents(std::size_t slots) : block_(std::make_shared<SharedEventBlock>(slots)) {
    if (slots == 0) throw std::invalid_argument("a shared event needs at least one slot");
}

std::shared_ptr<SharedEvent> SharedEvents::acquire() {
    for (std::size_t i = 0; i < block_->slots_; ++i) {
        if (block_->taken_[i]) continue;
        block_->taken_[i] = true;
        auto event = std::make_shared<SharedEvent>(block_, i);
        // Cleared because a slot freed by an earlier event may still hold 1.
        event->clear();
        return event;
    }
    throw std::runtime_error("all " + std::to_string(block_->slots_) + " shared stop flags are taken");
}

std::size_t SharedEvents::slots() const { return block_->slots_; }

// Counts only the slots taken in this process.
std::size_t SharedEvents::taken() const {
    std::size_t n = 0;
    for (bool t : block_->taken_) n += t ? 1 : 0;
    return n;
}

}  // namespace kel::process
