/*
 * Builds one attempt's stream; a null context leaves tls empty, which selects plain TCP.
 */
#include "link_stream.h"

namespace tools {

LinkStream::LinkStream(boost::asio::io_context& io, boost::asio::ssl::context* context)
    : plain(io), tls(context ? std::make_unique<boost::asio::ssl::stream<tcp::socket>>(io, *context)
                             : nullptr) {}

} // namespace tools
