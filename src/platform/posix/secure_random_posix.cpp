// Random bytes from the kernel's generator.
#include "platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tolvane::platform {

// Keeps calling getrandom until the buffer is full, since one call may deliver fewer bytes than
// asked or stop early when a signal arrives.
bool secureRandomBytes(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tolvane::platform
