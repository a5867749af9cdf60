#include "forward_listener.h"

#include "log.h"

#include <algorithm>

namespace asio = boost::asio;

namespace tools {

ForwardListener::ForwardListener(asio::io_context& io, std::uint16_t port, ForwardOptions options)
    : io(io),
      acceptLoop(
          io, nullptr, [this](tcp::socket socket) { onAccept(std::move(socket)); },
          [](const boost::system::error_code& error) {
              logLine("braid-forward: accept failed: ", error.message(), "; retrying in 1 s");
          }),
      options(std::move(options)) {
    const tcp::endpoint local(asio::ip::address_v4::loopback(), port);
    tcp::acceptor& acceptor = acceptLoop.acceptor();
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    acceptLoop.resume();
}

void ForwardListener::stop() {
    acceptLoop.stop();
    for (auto& entry : live)
        if (auto session = entry.lock())
            session->stop();
    live.clear();
}

void ForwardListener::onAccept(tcp::socket socket) {
    live.erase(std::remove_if(live.begin(), live.end(),
                              [](const std::weak_ptr<ForwardSession>& s) { return s.expired(); }),
               live.end());
    auto session =
        std::make_shared<ForwardSession>(io, std::move(socket), options, nonces, ++sessions);
    live.push_back(session);
    session->start();
}

} // namespace tools
