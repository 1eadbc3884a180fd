#pragma once
// The shared event: stop flags that a process shares with the children it
// forks. The flags are words of one MAP_SHARED anonymous mapping, made before
// any fork (the node's constructor makes it), so every child sees the same
// words. A flag wakes its waiters at once (a futex on the shared word).
//
// SharedEvents hands out one flag per reader: a slot stays taken while the
// flag handed out for it lives in the process that took it, so a new reader
// never shares its flag with an old one that may still run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kel/swmr/stop_flag.hpp"

namespace kel::process {

class SharedEventBlock;

class SharedEvent final : public swmr::StopFlag {
public:
    SharedEvent(std::shared_ptr<SharedEventBlock> block, std::size_t slot);
    // Gives the slot back (in this process).
    ~SharedEvent() override;
    SharedEvent(const SharedEvent&) = delete;
    SharedEvent& operator=(const SharedEvent&) = delete;

    void set() override;
    void clear() override;
    bool is_set() const override;
    bool wait_for(std::chrono::nanoseconds timeout) const override;
    std::size_t slot() const { return slot_; }

private:
    std::shared_ptr<SharedEventBlock> block_;
    std::size_t slot_;
    std::uint32_t* word_;
};

class SharedEvents {
public:
    // Maps `slots` flags, all clear. Throws std::system_error when mmap fails.
    explicit SharedEvents(std::size_t slots = 64);

    // A free slot's flag, cleared; throws std::runtime_error when every slot
    // is taken.
    std::shared_ptr<SharedEvent> acquire();
    std::size_t slots() const;
    std::size_t taken() const;

private:
    std::shared_ptr<SharedEventBlock> block_;
};

}  // namespace kel::process
