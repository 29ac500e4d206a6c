// The key derivation of every test: the policy's smallest parameters, so a key takes milliseconds.
#pragma once

#include "crypto.h"

namespace kestrune {

inline constexpr KdfParams kFastKdf{kMinMemoryKib, kMinTimeCost, kMinParallelism};

}  // namespace kestrune
