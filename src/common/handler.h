// Completion handlers that run on a strand: braid's one strand, and the
// operators' HTTP listeners of braid and braid-connect.
//
// Asio's bind_executor gives a handler the strand as its executor but never
// marks it as a continuation, so an operation started from inside a strand
// handler that completes at once is still queued for another worker thread,
// which wakes up only to find the strand busy. A handler started from the
// strand is the continuation of the handler that started it: saying so keeps
// its completion on the current thread's private queue, without waking a
// thread (the same hint the strand's own wrap() used to give).
#pragma once

#include <boost/asio/io_context_strand.hpp>

#include <utility>

template <class Handler> class StrandHandler {
  public:
    using executor_type = boost::asio::io_context::strand;

    StrandHandler(executor_type& strand, Handler handler)
        : strand(&strand), handler(std::move(handler)) {}

    executor_type get_executor() const noexcept { return *strand; }

    template <class... Args> void operator()(Args&&... args) {
        handler(std::forward<Args>(args)...);
    }

    friend bool asio_handler_is_continuation(StrandHandler* self) {
        return self->strand->running_in_this_thread();
    }

  private:
    executor_type* strand;
    Handler handler;
};

// Wraps handler so that it runs on strand, as a continuation when started
// from it.
template <class Handler>
StrandHandler<Handler> viaStrand(boost::asio::io_context::strand& strand, Handler handler) {
    return StrandHandler<Handler>(strand, std::move(handler));
}
