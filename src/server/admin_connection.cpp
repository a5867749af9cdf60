/*
 * Serves a single admin client as a loop: a request is read, the listener's pages compose the
 * answer, the answer is written, and the next read begins only once that write has finished. Each
 * pending read or write holds a shared pointer to the connection, which keeps it alive until the
 * handler has run. Failures and a response without keep-alive end in finish(), which gives the
 * place back to the listener.
 */
#include "admin_connection.h"

#include "admin_listener.h"
#include "bounds.h"
#include "handler.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace beast = boost::beast;
namespace http = boost::beast::http;

AdminConnection::AdminConnection(boost::asio::ip::tcp::socket socket,
                                 boost::asio::io_context::strand& strand, AdminListener& listener)
    : stream(std::move(socket)), strand(strand), listener(listener),
      buffer(bounds::kAdminRequestBytes) {}

void AdminConnection::readRequest() {
    // A Beast parser takes one message only, so each request gets a new one; buffer stays, as it
    // may already hold the start of the next request.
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
void AdminConnection::onRead(const boost::system::error_code& error) {
    // A head over the limit is an HTTP error and gets the 400; Beast's timeout belongs to another
    // category and goes to finish().
    if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        response = AdminPages::badRequest(11, error.message());
        write();
        return;
    }
    if (error) {
        finish();
        return;
    }
    response = listener.pages().answer(parser->get(), listener.connections());
    write();
}

void AdminConnection::write() {
    // Set anew, or the write would have only what the read left of its time.
    stream.expires_after(bounds::kAdminTimeout);
    http::async_write(
        stream, response,
        viaStrand(strand, [self = shared_from_this()](const boost::system::error_code& error,
                                                      std::size_t) { self->onWritten(error); }));
}

void AdminConnection::onWritten(const boost::system::error_code& error) {
    if (error || !response.keep_alive()) {
        finish();
        return;
    }
    response = {};
    readRequest();
}

void AdminConnection::finish() {
    // onConnectionEnd() must run once per connection: a second call would lower the listener's
    // unsigned count again.
    if (finished)
        return;
    finished = true;
    boost::system::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    stream.close();
    listener.onConnectionEnd();
}
