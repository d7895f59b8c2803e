// Random bytes from the system's preferred generator.
#include "platform/secure_random.hpp"

#include <windows.h>
#include <bcrypt.h>

namespace tolvane::platform {

// Fills the buffer in pieces of at most 0x10000000 bytes, because BCryptGenRandom takes a 32-bit
// length while size may be 64-bit; a failed piece ends it.
bool secureRandomBytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        ULONG chunk = size > 0x10000000 ? 0x10000000 : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace tolvane::platform
