/*
 * Accepts connections up to a limit and gets each request answered, either directly or by a page
 * built on the strand. respond() makes that choice; a page goes from buildPage() through the
 * strand to onPage(), and once it is written or dropped, releasePage() starts the next one
 * waiting. The connection list, the queue and the page count are used without a lock because they
 * are touched on the listener's thread only.
 */
#include "http_listener.h"

#include "bounds.h"
#include "http_connection.h"
#include "log.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>

HttpListener::HttpListener(boost::asio::io_context& ioContext,
                           boost::asio::io_context::strand& strand, const char* logName,
                           Answer answer, Immediate immediate)
    : ioContext(ioContext), strand(strand), logName(logName), answers(std::move(answer)),
      immediate(std::move(immediate)),
      acceptLoop(
          ioContext, nullptr,
          [this](boost::asio::ip::tcp::socket socket) { onAccept(std::move(socket)); },
          [this](const boost::system::error_code& error) {
              // The constructor's parameter hides the member and is not captured, hence this->.
              errorLine(this->logName, " accept error: ", error.message());
          },
          [this] { return connections.size() < bounds::kAdminConnections; }) {}

bool HttpListener::parseAddress(const std::string& text, boost::asio::ip::tcp::endpoint& address) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    boost::system::error_code error;
    const auto host = boost::asio::ip::make_address_v4(text.substr(0, colon), error);
    const std::string digits = text.substr(colon + 1);
    unsigned long port = 0;
    for (const char c : digits) {
        // Testing port before it grows keeps the sum from overflowing: "99999999" is rejected at
        // its sixth digit, when port is 99999. A five-digit value such as 70000 passes the loop
        // and is caught by the range check below.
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
    boost::asio::ip::tcp::acceptor& acceptor = acceptLoop.acceptor();
    boost::system::error_code error;
    acceptor.open(address.protocol(), error);
    // Each step runs only if the one before succeeded, so error keeps the first failure. The
    // option must be set before bind to have an effect on it.
    if (!error)
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(address, error);
    if (!error)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        // A separate code, so that closing does not overwrite the failure to be returned.
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return error;
}

boost::system::error_code HttpListener::adopt(int descriptor) {
    boost::system::error_code error;
    acceptLoop.acceptor().assign(boost::asio::ip::tcp::v4(), descriptor, error);
    return error;
}

void HttpListener::onAccept(boost::asio::ip::tcp::socket socket) {
    auto connection = std::make_shared<HttpConnection>(std::move(socket), *this);
    // The list holds plain pointers and owns nothing. The handlers that start() sets going keep
    // the connection alive after this function returns.
    connections.push_back(connection.get());
    connection->start();
    // At the limit the newcomer takes the place of a client that has sent
    // nothing, if there is one: the place it leaves is accepted into next.
    if (connections.size() >= bounds::kAdminConnections)
        if (HttpConnection* idle = longestIdle(connection.get()))
            idle->close();
}

HttpConnection* HttpListener::longestIdle(const HttpConnection* newest) const {
    HttpConnection* longest = nullptr;
    for (HttpConnection* each : connections)
        if (each != newest && each->idle() &&
            (!longest || each->idleSince() < longest->idleSince()))
            longest = each;
    return longest;
}

void HttpListener::respond(HttpConnection& connection) {
    // Such an answer takes no page place, so it goes out even while all of them are held.
    if (auto answer = immediate(connection.request())) {
        connection.reply(std::move(*answer), false);
        return;
    }
    if (pagesHeld < bounds::kAdminPages)
        buildPage(connection);
    else
        waitingForPage.push_back(&connection);
}

// The strand handler touches nothing of the connection's: it takes a copy
// of the request and hands the answer back to the listener's thread, where
// the connection may have ended meanwhile.
void HttpListener::buildPage(HttpConnection& connection) {
    // Counted here rather than on the strand, so the next respond() already sees the place taken.
    // The number of open connections is captured now for the same reason: the strand must not read
    // the list.
    ++pagesHeld;
    boost::asio::post(strand, [this, request = connection.request(), open = connections.size(),
                               weak = connection.weak_from_this()] {
        HttpResponse page = answers(request, open);
        boost::asio::post(ioContext, [this, weak, page = std::move(page)]() mutable {
            onPage(weak, std::move(page));
        });
    });
}

void HttpListener::onPage(const std::weak_ptr<HttpConnection>& weak, HttpResponse page) {
    const auto connection = weak.lock();
    if (connection && !connection->ended())
        connection->reply(std::move(page), true);
    else
        releasePage();
}

void HttpListener::releasePage() {
    --pagesHeld;
    // buildPage() raises the count again, so one freed place starts one waiting page and the loop
    // ends.
    while (!stopped && pagesHeld < bounds::kAdminPages && !waitingForPage.empty()) {
        HttpConnection* next = waitingForPage.front();
        waitingForPage.pop_front();
        buildPage(*next);
    }
}

void HttpListener::stop() {
    // Set before the connections close, since closing one that holds a page calls releasePage(),
    // which would otherwise start pages for those still waiting.
    stopped = true;
    acceptLoop.stop();
    // Each takes itself out.
    while (!connections.empty())
        connections.back()->close();
}

void HttpListener::onConnectionEnd(HttpConnection& connection) {
    // The connection must be in the list, as erasing end() is undefined; HttpConnection::finish()
    // ensures this by running its steps once.
    connections.erase(std::find(connections.begin(), connections.end(), &connection));
    // A connection may end while queued, and a pointer left here would dangle when releasePage()
    // takes it.
    const auto waiting = std::find(waitingForPage.begin(), waitingForPage.end(), &connection);
    if (waiting != waitingForPage.end())
        waitingForPage.erase(waiting);
    // Comes after the erase because the accept loop's condition reads the size of the list.
    acceptLoop.resume();
}
