#pragma once
// The in-process HDF5 storage engine.
#include "kel/postprocess.hpp"
#include "kel/storage/functions.hpp"
#include "kel/storage/storage.hpp"
