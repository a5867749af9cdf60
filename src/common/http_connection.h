// One connection to an operators' HTTP listener: requests read with Beast,
// one at a time, each answered before the next is read (keep-alive when the
// client asks for it). A connection waits at most bounds::kAdminFirstByte
// for the first byte of a request; from there the request must arrive
// within bounds::kAdminTimeout and fit bounds::kAdminRequestBytes, and its
// answer be written within bounds::kAdminTimeout of its end, so a slow or
// hostile client holds one place and a bounded buffer for a bounded time.
// Every handler runs on the listener's thread, the deadline's included.
#pragma once

#include "http_answer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <memory>
#include <optional>

class HttpListener;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(boost::asio::ip::tcp::socket socket, HttpListener& listener);

    void start() { awaitRequest(); }
    // Ends the connection now; its outstanding handlers find it ended.
    void close() { finish(); }
    bool ended() const { return finished; }

    // Nothing of a request has come since the accept or the last answer,
    // and nothing waits unread in the kernel: the connection waits for its
    // client alone, and since when.
    bool idle() const;
    std::chrono::steady_clock::time_point idleSince() const { return since; }

    // The request read, while it is being answered.
    const HttpRequest& request() const { return parser->get(); }
    // Writes the answer to the request; page: one of the listener's page
    // places is held until the answer is written or the connection ends.
    void reply(HttpResponse answer, bool page);

  private:
    void awaitRequest();
    void onReadable(const boost::system::error_code& error);
    void readRequest();
    void onRead(const boost::system::error_code& error);
    void write();
    void onWritten(const boost::system::error_code& error);
    // The connection ends unless the next step comes within allowed.
    void limit(std::chrono::steady_clock::duration allowed);
    void releasePage();
    void finish();

    boost::asio::ip::tcp::socket socket;
    HttpListener& listener;
    boost::asio::steady_timer deadline;
    // Counts the deadlines set: an expiry already queued when a newer one
    // was set finds the count moved on and does nothing.
    unsigned deadlines = 0;
    enum class Stage { Idle, Reading, Answering } stage = Stage::Idle;
    std::chrono::steady_clock::time_point since;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser;
    HttpResponse response;
    bool holdsPage = false;
    bool finished = false;
};
