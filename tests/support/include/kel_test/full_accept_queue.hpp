#pragma once
// A listener whose accept queue is full: connections to a port where nothing
// accepts (a listening socket of its own, or a server paused with SIGSTOP)
// until the kernel's queue for it holds all it can. A connect to the port
// after that is not made: the kernel drops its SYN, and the connecting side
// waits (and retries) for as long as it is willing to. Once something
// accepts there again (the paused server resumed), the queue empties and a
// waiting connect is made at its next retry.
#include <vector>

namespace kel_test {

class FullAcceptQueue {
public:
    // A listening socket of its own on a free port, nothing accepting, its queue filled.
    FullAcceptQueue();
    // Fills the queue of the listener at `port`, where nothing accepts meanwhile.
    explicit FullAcceptQueue(int port);
    ~FullAcceptQueue();  // closes the connections that filled it (and its own listener)
    FullAcceptQueue(const FullAcceptQueue&) = delete;
    FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;

    int port() const { return port_; }

private:
    void fill();
    int port_ = 0;
    int listener_ = -1;
    std::vector<int> fillers_;
};

}  // namespace kel_test
