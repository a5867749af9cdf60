#include "http_connection.h"

#include "bounds.h"
#include "http_listener.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace http = boost::beast::http;

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, HttpListener& listener)
    : socket(std::move(socket)), listener(listener), deadline(this->socket.get_executor()),
      buffer(bounds::kAdminRequestBytes) {}

bool HttpConnection::idle() const {
    if (finished || stage != Stage::Idle)
        return false;
    boost::system::error_code error;
    const std::size_t unread = socket.available(error);
    return !error && unread == 0;
}

// Until the first byte, the connection holds no parser and no buffer space:
// only the wait for the socket to turn readable (which a wait never reads,
// so that idle() sees what has arrived). Bytes left over from the last read
// (a pipelined request) are that first byte already.
void HttpConnection::awaitRequest() {
    stage = Stage::Idle;
    since = std::chrono::steady_clock::now();
    if (buffer.size() > 0) {
        readRequest();
        return;
    }
    limit(bounds::kAdminFirstByte);
    socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& error) {
                          self->onReadable(error);
                      });
}

void HttpConnection::onReadable(const boost::system::error_code& error) {
    if (finished)
        return;
    if (error) {
        finish();
        return;
    }
    readRequest();
}

void HttpConnection::readRequest() {
    stage = Stage::Reading;
    parser.emplace();
    parser->header_limit(bounds::kAdminRequestBytes);
    limit(bounds::kAdminTimeout);
    http::async_read(socket, buffer, *parser,
                     [self = shared_from_this()](const boost::system::error_code& error,
                                                 std::size_t) { self->onRead(error); });
}

// A request that does not parse, or does not fit, is answered 400 and the
// connection closes; a client that closed, failed or ran out of time is
// simply gone.
void HttpConnection::onRead(const boost::system::error_code& error) {
    if (finished)
        return;
    stage = Stage::Answering;
    limit(bounds::kAdminTimeout);
    if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        reply(httpAnswer::badRequest(11, error.message()), false);
        return;
    }
    if (error) {
        finish();
        return;
    }
    listener.respond(*this);
}

void HttpConnection::reply(HttpResponse answer, bool page) {
    holdsPage = page;
    response = std::move(answer);
    write();
}

void HttpConnection::write() {
    http::async_write(socket, response,
                      [self = shared_from_this()](const boost::system::error_code& error,
                                                  std::size_t) { self->onWritten(error); });
}

void HttpConnection::onWritten(const boost::system::error_code& error) {
    if (finished)
        return;
    releasePage();
    if (error || !response.keep_alive()) {
        finish();
        return;
    }
    response = {};
    awaitRequest();
}

void HttpConnection::limit(std::chrono::steady_clock::duration allowed) {
    const unsigned set = ++deadlines;
    deadline.expires_after(allowed);
    deadline.async_wait([self = shared_from_this(), set](const boost::system::error_code& error) {
        if (!error && self->deadlines == set)
            self->finish();
    });
}

void HttpConnection::releasePage() {
    if (!holdsPage)
        return;
    holdsPage = false;
    listener.releasePage();
}

void HttpConnection::finish() {
    if (finished)
        return;
    finished = true;
    deadline.cancel();
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    releasePage();
    listener.onConnectionEnd(*this);
}
