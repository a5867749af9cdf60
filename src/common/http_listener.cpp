#include "http_listener.h"

#include "bounds.h"
#include "handler.h"
#include "http_connection.h"
#include "log.h"

#include <algorithm>
#include <cctype>
#include <memory>

HttpListener::HttpListener(boost::asio::io_context& ioContext,
                           boost::asio::io_context::strand& strand, const char* logName,
                           Answer answer)
    : ioContext(ioContext), strand(strand), logName(logName), acceptor(ioContext),
      retryTimer(ioContext), answers(std::move(answer)) {}

bool HttpListener::parseAddress(const std::string& text, boost::asio::ip::tcp::endpoint& address) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    boost::system::error_code error;
    const auto host = boost::asio::ip::make_address_v4(text.substr(0, colon), error);
    const std::string digits = text.substr(colon + 1);
    unsigned long port = 0;
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
            return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (error || digits.empty() || port == 0 || port > 65535)
        return false;
    address = boost::asio::ip::tcp::endpoint(host, static_cast<std::uint16_t>(port));
    return true;
}

boost::system::error_code HttpListener::listen(const boost::asio::ip::tcp::endpoint& address) {
    boost::system::error_code error;
    acceptor.open(address.protocol(), error);
    if (!error)
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(address, error);
    if (!error)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return error;
}

boost::system::error_code HttpListener::adopt(int descriptor) {
    boost::system::error_code error;
    acceptor.assign(boost::asio::ip::tcp::v4(), descriptor, error);
    return error;
}

void HttpListener::accept() {
    accepting = true;
    acceptor.async_accept(ioContext,
                          viaStrand(strand, [this](const boost::system::error_code& error,
                                                   boost::asio::ip::tcp::socket socket) {
                              onAccept(error, std::move(socket));
                          }));
}

void HttpListener::onAccept(const boost::system::error_code& error,
                            boost::asio::ip::tcp::socket socket) {
    accepting = false;
    if (stopped)
        return;
    if (error) {
        errorLine(logName, " accept error: ", error.message());
        retrying = true;
        retryTimer.expires_after(std::chrono::seconds(1));
        retryTimer.async_wait(viaStrand(strand, [this](const boost::system::error_code&) {
            retrying = false;
            if (!accepting && !stopped && connections.size() < bounds::kAdminConnections)
                accept();
        }));
        return;
    }
    auto connection = std::make_shared<HttpConnection>(std::move(socket), strand, *this);
    connections.push_back(connection.get());
    connection->start();
    if (connections.size() < bounds::kAdminConnections)
        accept();
}

void HttpListener::stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    // Each takes itself out.
    while (!connections.empty())
        connections.back()->close();
}

void HttpListener::onConnectionEnd(HttpConnection& connection) {
    connections.erase(std::find(connections.begin(), connections.end(), &connection));
    if (!accepting && !retrying && !stopped)
        accept();
}
