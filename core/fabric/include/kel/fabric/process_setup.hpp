#pragma once
// Start-up of a node program: what every program that moves detector frames
// calls first thing in main, before it makes an endpoint or a thread.
namespace kel {

// The mmap threshold the start-up keeps: the largest glibc accepts on 64-bit.
inline constexpr int kLargeBlockThreshold = 32 << 20;
// Free memory at the top of the heap that stays with the process.
inline constexpr int kKeptFreeMemory = 1 << 30;

// Keeps large blocks in the process. Detector frames are megabytes each, and
// glibc hands every block above its mmap threshold back to the kernel when it
// is freed (ZeroMQ's receive buffer of each frame, an encoding buffer), so
// the next frame of the same size faults in fresh pages; a first touch of a
// page is costly (about 12 us here, 25 ms for 8 MB against 0.5 ms for a warm
// copy). Blocks up to 32 MiB come from the heap instead, and the heap keeps
// up to 1 GiB of free memory for reuse. Every thread allocates from the one
// heap: with a heap per thread (glibc's arenas), a frame received by a ZeroMQ
// I/O thread comes from that thread's heap and an encoding of the main thread
// from another, each heap keeps the most it ever held, and the process holds
// the sum of those peaks instead of the peak of the sum: a merger with a
// 64 MiB byte budget kept it once in the I/O thread's heap for queued input
// frames and once in the main heap for records held for a slow output, up to
// 163 MiB resident with at most 101 MiB in use; with one heap, at most 133.
// The process's peak memory is bounded by its queues, not by this. Call once,
// before the first thread starts.
void keep_large_blocks();

}  // namespace kel
