// Random bytes from the operating system's cryptographic generator.
#pragma once

#include <cstddef>

namespace tolvane::platform {

/// Fills `out` with `size` bytes from the system's cryptographic random source (getrandom on
/// Linux, BCryptGenRandom on Windows). Returns false when the source failed; `out` is then unusable.
bool secureRandomBytes(unsigned char* out, std::size_t size);

}  // namespace tolvane::platform
