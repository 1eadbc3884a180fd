#pragma once
namespace kel_test {
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
}  // namespace kel_test
