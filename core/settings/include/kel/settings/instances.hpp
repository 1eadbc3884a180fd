#pragma once
// The process-wide snapshots. All five are built together, in this order, on
// the first call of any of them, and kept for the life of the process; a
// failure reaches that caller as an error (SettingsError), and the next call
// tries again. Changes made through the references are seen by every user in
// the process.
#include "kel/settings/snapshots.hpp"

namespace kel {

GUIParser& guiParser();
StorageParser& storageParser();
ComputerCenterParser& computerCenterParser();
FunctionParser& functionParser();
KelSpool& kelSpoolParser();

}  // namespace kel
