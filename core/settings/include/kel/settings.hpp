#pragma once
// kel_settings: the per-user configuration file and its section snapshots.
#include "kel/settings/conf_file.hpp"  // conf_get, conf_load, conf_set, creat_file, kel_settings_set
#include "kel/settings/errors.hpp"     // SettingsError
#include "kel/settings/instances.hpp"  // guiParser, storageParser, computerCenterParser, functionParser, kelSpoolParser
#include "kel/settings/snapshots.hpp"  // DetectorParser, GUIParser, StorageParser, DepotlineParser, DataSetParser, ...
#include "kel/settings/switches.hpp"   // equals_true, equals_false
