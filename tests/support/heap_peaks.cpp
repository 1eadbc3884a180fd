// A fresh process for the start-up tests of the heap (keep_large_blocks).
//   heap_peaks N   after keep_large_blocks, a second thread fills N blocks of
//                  1 MiB and frees them, then the main thread fills N blocks
//                  of 1 MiB; prints the bytes the heap took from the system
//                  (mallinfo2 arena + hblkhd) while those are in use
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kel/fabric.hpp"

namespace {

constexpr std::size_t kBlock = 1 << 20;

std::vector<void*> fill(int n) {
    std::vector<void*> blocks;
    for (int i = 0; i < n; ++i) {
        void* b = std::malloc(kBlock);
        if (!b) throw std::bad_alloc();
        std::memset(b, i & 0xff, kBlock);
        blocks.push_back(b);
    }
    return blocks;
}

void release(std::vector<void*>& blocks) {
    for (void* b : blocks) std::free(b);
    blocks.clear();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: heap_peaks N\n";
        return 2;
    }
    kel::keep_large_blocks();
    const int n = std::stoi(argv[1]);
    std::thread other([n] {
        std::vector<void*> blocks = fill(n);
        release(blocks);
    });
    other.join();
    std::vector<void*> blocks = fill(n);
    const struct mallinfo2 heap = mallinfo2();
    std::cout << heap.arena + heap.hblkhd << std::endl;
    release(blocks);
    return 0;
}
