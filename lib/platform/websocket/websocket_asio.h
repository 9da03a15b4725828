// The Asio side of a connection's options, for units that already run their own
// work on Asio strands (keep it out of headers: it pulls Asio in).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lib/platform/websocket/websocket.h"

namespace vexo::websocket {

// The strand a connection shares with its user (DialOptions::strand).
struct Strand {
  boost::asio::strand<boost::asio::io_context::executor_type> ex;
};

}  // namespace vexo::websocket
