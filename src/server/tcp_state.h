// What the kernel knows of a TCP connection that braid is not reading: a
// peer's end of stream waits behind the data not read, and behind a full
// receive window it is not even sent, so only the connection's state shows
// that the peer is done.
#pragma once

#include "diag_socket.h"

#include <boost/asio/ip/tcp.hpp>

namespace tcpState {

// The kernel's account of one TCP socket on this host.
using Entry = DiagSocket::Entry;
using Lookup = DiagSocket::Lookup;

// The socket bound to `local` and connected to `remote` (IPv4), looked up by
// its addresses through socket diagnostics: Missing when there is no such
// socket, Unknown when the kernel cannot be asked.
Lookup find(const boost::asio::ip::tcp::endpoint& local,
            const boost::asio::ip::tcp::endpoint& remote, Entry& entry);

// This end left the established state: the peer's FIN or RST has arrived
// (or the socket cannot be asked).
bool ended(boost::asio::ip::tcp::socket& socket);

// The peer of a connection on this host has closed its side, although its
// FIN may still wait for room in our receive window: its own socket has left
// the established state, or no longer exists. False when the kernel cannot
// be asked.
bool peerClosed(boost::asio::ip::tcp::socket& socket);

// The socket listens: it was bound and listen() was called on it (a socket
// a handover passed on may never have been).
bool listening(int descriptor);

} // namespace tcpState
