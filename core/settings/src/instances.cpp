#include "kel/settings/instances.hpp"

namespace kel {
namespace {

// Built on first use rather than by a static initialiser, so that a bad
// configuration file reaches the caller as an error instead of ending every
// program that links this library. A failed build is tried again next time.
struct Instances {
    GUIParser gui;
    StorageParser storage;
    ComputerCenterParser computer_center;
    FunctionParser function;
    KelSpool spool;
};

Instances& instances() {
    static Instances all;
    return all;
}

}  // namespace

GUIParser& guiParser() { return instances().gui; }
StorageParser& storageParser() { return instances().storage; }
ComputerCenterParser& computerCenterParser() { return instances().computer_center; }
FunctionParser& functionParser() { return instances().function; }
KelSpool& kelSpoolParser() { return instances().spool; }

}  // namespace kel
