/*
 * Runs one HTTP connection as a loop of asynchronous steps: readRequest, onRead, write, onWritten,
 * then readRequest again while the response keeps the connection alive. The handler of the pending
 * operation holds a shared_ptr to the connection, which keeps it alive between steps. The ways out
 * meet in finish, which closes the stream and tells the listener.
 */
#include "http_connection.h"

#include "bounds.h"
#include "handler.h"
#include "http_listener.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace beast = boost::beast;
namespace http = boost::beast::http;

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket,
                               boost::asio::io_context::strand& strand, HttpListener& listener)
    : stream(std::move(socket)), strand(strand), listener(listener),
      buffer(bounds::kAdminRequestBytes) {}

void HttpConnection::readRequest() {
    // A Beast parser takes a single message, so each request gets a new one; buffer stays, since
    // it may already hold bytes of the next request.
    parser.emplace();
    parser->header_limit(bounds::kAdminRequestBytes);
    stream.expires_after(bounds::kAdminTimeout);
    http::async_read(
        stream, buffer, *parser,
        viaStrand(strand, [self = shared_from_this()](const boost::system::error_code& error,
                                                      std::size_t) { self->onRead(error); }));
}

// A request that does not parse, or does not fit, is answered 400 and the
// connection closes; a client that closed, failed or ran out of time is
// simply gone.
void HttpConnection::onRead(const boost::system::error_code& error) {
    // Parse errors share Beast's HTTP category, unlike socket errors and timeouts. The two
    // exceptions are in it too, but mean that the client closed.
    if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        response = httpAnswer::badRequest(11, error.message());
        write();
        return;
    }
    if (error) {
        finish();
        return;
    }
    response = listener.answer(parser->get());
    write();
}

void HttpConnection::write() {
    stream.expires_after(bounds::kAdminTimeout);
    http::async_write(
        stream, response,
        viaStrand(strand, [self = shared_from_this()](const boost::system::error_code& error,
                                                      std::size_t) { self->onWritten(error); }));
}

void HttpConnection::onWritten(const boost::system::error_code& error) {
    if (error || !response.keep_alive()) {
        finish();
        return;
    }
    response = {};
    readRequest();
}

void HttpConnection::finish() {
    // close() can come while an operation is pending, whose handler may then call this again; the
    // listener must be told once, as it erases the entry.
    if (finished)
        return;
    finished = true;
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    stream.close();
    listener.onConnectionEnd(*this);
}
