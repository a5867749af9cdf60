/*
 * Chains accepts so that one current accept is outstanding at a time. resume() checks the state
 * and starts accept(); its completion reaches onAccept(), which hands the socket on and calls
 * resume() again, or after an error leaves that to onPaused(). The flags and the turn counter are
 * plain members, so callers must run where the completions do.
 */
#include "accept_loop.h"

#include "handler.h"

#include <chrono>

AcceptLoop::AcceptLoop(boost::asio::io_context& ioContext, boost::asio::io_context::strand* strand,
                       Accepted onAccepted, Failed onFailed, Admits admits)
    : strand(strand), listening(ioContext), pause(ioContext), onAccepted(std::move(onAccepted)),
      onFailed(std::move(onFailed)), admits(std::move(admits)) {}

void AcceptLoop::resume() {
    if (accepting || pausing || stopped || (admits && !admits()))
        return;
    accept();
}

void AcceptLoop::accept() {
    accepting = true;
    auto handler = [this, turn = ++turns](const ErrorCode& error, tcp::socket socket) {
        onAccept(turn, error, std::move(socket));
    };
    if (strand)
        listening.async_accept(viaStrand(*strand, std::move(handler)));
    else
        listening.async_accept(std::move(handler));
}

void AcceptLoop::onAccept(std::uint64_t turn, const ErrorCode& error, tcp::socket socket) {
    // If accept 1 is cancelled (turns becomes 2) and accept 3 begun, completion 1 is stale:
    // clearing accepting for it would let resume() start another beside 3.
    const bool current = turn == turns;
    if (current)
        accepting = false;
    if (stopped || error == boost::asio::error::operation_aborted)
        return;
    if (error) {
        if (!current)
            return;
        onFailed(error);
        pausing = true;
        pause.expires_after(std::chrono::seconds(1));
        auto handler = [this](const ErrorCode& error) { onPaused(error); };
        if (strand)
            pause.async_wait(viaStrand(*strand, std::move(handler)));
        else
            pause.async_wait(std::move(handler));
        return;
    }
    onAccepted(std::move(socket));
    // After a stale one, accepting again is the next resume()'s to start.
    if (current)
        resume();
}

void AcceptLoop::onPaused(const ErrorCode& error) {
    // A wait that expired just before stop() cancelled it arrives without an error, hence the
    // check of stopped.
    if (error || stopped)
        return;
    pausing = false;
    resume();
}

void AcceptLoop::cancel() {
    ++turns;
    accepting = false;
    ErrorCode ignored;
    listening.cancel(ignored);
}

void AcceptLoop::stop() {
    stopped = true;
    ErrorCode ignored;
    listening.close(ignored);
    pause.cancel();
}
