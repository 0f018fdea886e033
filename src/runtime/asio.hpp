/*
 * Gives Boost.Asio, its error code, its executor and its coroutine type short names, so that the
 * runtime's headers share one vocabulary.
 */
#pragma once
// Names every part of the program uses for the async runtime.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvelle::rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using Executor = asio::any_io_executor;
// A task is lazy: its body starts only when it is awaited or spawned.
template <class T = void>
using Task = asio::awaitable<T>;
// As a completion token, it makes an asynchronous call awaitable and turns a reported error into
// an exception.
inline constexpr auto use_task = asio::use_awaitable;

}  // namespace norvelle::rt
