// One connection to an operators' HTTP listener: requests read with Beast,
// one at a time, each answered before the next is read (keep-alive when the
// client asks for it). Every request and its answer must pass within
// bounds::kAdminTimeout and a request fit bounds::kAdminRequestBytes, so a
// slow or hostile client holds one place and a bounded buffer for a bounded
// time. Every handler runs on the listener's strand, Beast's timeouts
// included (they take the handler's executor).
#pragma once

#include "http_answer.h"

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>

class HttpListener;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(boost::asio::ip::tcp::socket socket, boost::asio::io_context::strand& strand,
                   HttpListener& listener);

    void start() { readRequest(); }
    // Ends the connection now; its outstanding handlers find it ended.
    void close() { finish(); }

  private:
    void readRequest();
    void onRead(const boost::system::error_code& error);
    void write();
    void onWritten(const boost::system::error_code& error);
    void finish();

    boost::beast::tcp_stream stream;
    boost::asio::io_context::strand& strand;
    HttpListener& listener;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
    HttpResponse response;
    bool finished = false;
};
