// Waiting for a socket to be readable, at no system call once a read has
// found it empty.
//
// Asio's reactor registers every socket with epoll once, edge-triggered, and
// remembers per socket whether an edge came since its last operation found
// the socket empty ("speculative" reads). Its async_wait ignores that and
// re-arms the registration with epoll_ctl every time, so that bytes already
// there are reported; on a socket whose registration holds EPOLLOUT (one it
// connected) the re-arm also reports it writable at once, a wake-up for
// nothing.
//
// ReadableWait is the wait, with the reactor told what the
// caller knows: the wait completes when an edge came since the last one it
// was handed (at once, then, without a system call), else at the next edge,
// and the reactor takes it that the socket is read until it is empty before
// the next wait. That holds when the caller reads until recv returns EAGAIN
// before it waits again (a recv short of its room is not enough: recv stops
// short at the end of the stream, and an end that came with the bytes
// raises no edge of its own). Whatever arrives after that EAGAIN raises an
// edge, which completes the wait queued or, with none queued yet, makes the
// next one complete at once.
//
// It reaches into the reactor's internals (asio::detail), checked against
// the Boost release it was written for; with another one it falls back to
// async_wait, which behaves the same at one system call more.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/version.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING) &&                          \
    BOOST_VERSION / 100 == 1074
#define BRAID_READABLE_WAIT_IN_REACTOR 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#endif

#include <utility>

#ifdef BRAID_READABLE_WAIT_IN_REACTOR
namespace readable_wait {
namespace detail = boost::asio::detail;

// Asio's wait operation (reactive_wait_op), except for what it tells the
// reactor when the socket is found readable: that this completion uses up
// the edge (done_and_exhausted), so that the next wait queues quietly
// unless another edge has come meanwhile.
template <class Handler, class IoExecutor> class Operation : public detail::reactor_op {
  public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Operation);

    Operation(Handler& handler, const IoExecutor& ioExecutor)
        : reactor_op(boost::system::error_code(), &Operation::onPerform, &Operation::onComplete),
          handler(std::move(handler)), work(this->handler, ioExecutor) {}

    static status onPerform(reactor_op*) { return done_and_exhausted; }

    static void onComplete(void* owner, detail::operation* base, const boost::system::error_code&,
                           std::size_t) {
        Operation* o = static_cast<Operation*>(base);
        ptr p = {detail::addressof(o->handler), o, o};
        detail::handler_work<Handler, IoExecutor> w(std::move(o->work));
        // The handler may own the operation's memory: moved out before it is freed.
        detail::binder1<Handler, boost::system::error_code> bound(o->handler, o->ec_);
        p.h = detail::addressof(bound.handler_);
        p.reset();
        if (owner) {
            detail::fenced_block b(detail::fenced_block::half);
            w.complete(bound, bound.handler_);
        }
    }

  private:
    Handler handler;
    detail::handler_work<Handler, IoExecutor> work;
};

// The socket's state in the reactor, which Asio keeps protected.
template <class Socket> struct Access : Socket {
    static auto& implementation(Socket& socket) {
        return (socket.*(&Access::impl_)).get_implementation();
    }
};

} // namespace readable_wait
#endif

// Calls handler(error) once the socket is readable (see above), through the
// handler's executor; the socket must be read until EAGAIN before each call.
// Keeps the reactor of the sockets it waits for, which must share one I/O
// context: looking it up is a lock and a search of the context's services.
class ReadableWait {
  public:
    template <class Socket, class Handler> void operator()(Socket& socket, Handler handler) {
#ifdef BRAID_READABLE_WAIT_IN_REACTOR
        namespace detail = boost::asio::detail;
        using Operation = readable_wait::Operation<Handler, typename Socket::executor_type>;
        if (!reactor)
            reactor = &boost::asio::use_service<detail::epoll_reactor>(
                boost::asio::query(socket.get_executor(), boost::asio::execution::context));
        const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Operation::ptr p = {detail::addressof(handler), Operation::ptr::allocate(handler),
                                     0};
        p.p = new (p.v) Operation(handler, socket.get_executor());
        auto& implementation = readable_wait::Access<Socket>::implementation(socket);
        reactor->start_op(detail::epoll_reactor::read_op, implementation.socket_,
                          implementation.reactor_data_, p.p, continuation, true);
        p.v = p.p = 0;
#else
        socket.async_wait(Socket::wait_read, std::move(handler));
#endif
    }

  private:
#ifdef BRAID_READABLE_WAIT_IN_REACTOR
    boost::asio::detail::epoll_reactor* reactor = nullptr;
#endif
};
