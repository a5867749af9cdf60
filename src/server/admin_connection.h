// One connection to the admin listener: requests read with Beast, one at a
// time, each answered before the next is read (keep-alive when the client
// asks for it). Every request and its answer must pass within
// bounds::kAdminTimeout and a request fit bounds::kAdminRequestBytes, so a
// slow or hostile client holds one place and a bounded buffer for a bounded
// time. Every handler runs on the server's strand, Beast's timeouts included
// (they take the handler's executor).
#pragma once

#include "admin_pages.h"

#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <optional>

class AdminListener;

class AdminConnection : public std::enable_shared_from_this<AdminConnection> {
  public:
    AdminConnection(boost::asio::ip::tcp::socket socket, boost::asio::io_context::strand& strand,
                    AdminListener& listener);

    void start() { readRequest(); }

  private:
    void readRequest();
    void onRead(const boost::system::error_code& error);
    void write();
    void onWritten(const boost::system::error_code& error);
    void finish();

    boost::beast::tcp_stream stream;
    boost::asio::io_context::strand& strand;
    AdminListener& listener;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
    AdminResponse response;
    bool finished = false;
};
