// The pool that runs slow blocking work off the I/O threads.
#include "common/work_pool.hpp"

namespace tolvane {

boost::asio::thread_pool& workPool() {
    // Never destroyed: quitting ends the process while work may still be queued.
    static auto* pool = new boost::asio::thread_pool(2);
    return *pool;
}

}  // namespace tolvane
