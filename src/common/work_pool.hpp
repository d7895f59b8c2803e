// The pool that runs slow blocking work (disk writes, outbound requests) off the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tolvane {

/// The process's pool for blocking work; made on first use, lives until the process ends.
boost::asio::thread_pool& workPool();

/// Runs `fn` on the work pool and resumes the calling coroutine with its result on its own executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
    using R = std::invoke_result_t<F&>;
    co_return co_await boost::asio::co_spawn(
        workPool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
        boost::asio::use_awaitable);
}

}  // namespace tolvane
