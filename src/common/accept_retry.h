// What braid-connect's and braid-forward's listeners do when an accept
// fails: most often the descriptor limit, which sessions that end relieve.
#pragma once

#include "log.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tools {

// One log line, then accept() again after a second.
template <class Accept>
void retryAccept(boost::asio::steady_timer& timer, const char* program,
                 const boost::system::error_code& error, Accept accept) {
    logLine(program, ": accept failed: ", error.message(), "; retrying in 1 s");
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([accept](const boost::system::error_code& error) {
        if (!error)
            accept();
    });
}

} // namespace tools
