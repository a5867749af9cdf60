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
#include <boost/asio/post.hpp>

#include <memory>
#include <utility>
#include <vector>

// Work a strand handler leaves for right after itself, such as the
// completion of a write the kernel took whole: it runs on the same thread,
// still on the strand, once the handler returns and before the thread goes
// back to the event loop. Posted, it would wait for the event loop's next
// turn, which first polls epoll without blocking (a system call that mostly
// finds nothing) because a handler is queued; run inside the handler, it
// would re-enter its caller. The queue is open while a StrandHandler runs;
// anywhere else (another strand's handler, a plain post, another thread) the
// work is posted to the strand as before.
namespace after_handler {
struct Work {
    virtual ~Work() = default;
    virtual void run() = 0;
};
template <class Fn> struct Call final : Work {
    explicit Call(Fn fn) : fn(std::move(fn)) {}
    void run() override { fn(); }
    Fn fn;
};

// The queue of the strand handler running on this thread, if any.
struct Queue {
    const boost::asio::io_context::strand* strand = nullptr; // open while set
    std::vector<std::unique_ptr<Work>> work;                 // kept, so as to allocate once
};
inline thread_local Queue t_queue;

// Opened by the outermost StrandHandler on a thread; runs what was queued,
// including what that queues in turn, when the handler is done. Should the
// handler throw, what it queued is posted rather than lost.
class Scope {
  public:
    explicit Scope(const boost::asio::io_context::strand& strand) : strand(strand) {
        t_queue.strand = &strand;
    }
    ~Scope() {
        t_queue.strand = nullptr;
        for (auto& work : t_queue.work)
            if (work)
                boost::asio::post(strand,
                                  [work = std::shared_ptr<Work>(std::move(work))] { work->run(); });
        t_queue.work.clear();
    }
    void drain() {
        for (std::size_t i = 0; i < t_queue.work.size(); ++i) {
            const std::unique_ptr<Work> work = std::move(t_queue.work[i]);
            work->run();
        }
        t_queue.work.clear();
    }

  private:
    const boost::asio::io_context::strand& strand;
};
} // namespace after_handler

// Runs fn on executor after the handler that calls this, never inside it:
// posted, or queued behind the strand handler running here (see above).
template <class Executor, class Fn> void runAfterHandler(const Executor& executor, Fn fn) {
    boost::asio::post(executor, std::move(fn));
}
template <class Fn> void runAfterHandler(const boost::asio::io_context::strand& strand, Fn fn) {
    auto& queue = after_handler::t_queue;
    if (queue.strand && *queue.strand == strand) {
        queue.work.push_back(std::make_unique<after_handler::Call<Fn>>(std::move(fn)));
        return;
    }
    boost::asio::post(strand, std::move(fn));
}

template <class Handler> class StrandHandler {
  public:
    using executor_type = boost::asio::io_context::strand;

    StrandHandler(executor_type& strand, Handler handler)
        : strand(&strand), handler(std::move(handler)) {}

    executor_type get_executor() const noexcept { return *strand; }

    // The outermost one on a thread runs the work its handler left behind.
    template <class... Args> void operator()(Args&&... args) {
        if (after_handler::t_queue.strand || !strand->running_in_this_thread()) {
            handler(std::forward<Args>(args)...);
            return;
        }
        after_handler::Scope scope(*strand);
        handler(std::forward<Args>(args)...);
        scope.drain();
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
