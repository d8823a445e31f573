// Handing a connection over to another protocol (WebSocket). Only the few
// translation units that speak such a protocol include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request.h"

namespace zerv {

class StreamTakeover : public Takeover {
 public:
  // Called on the connection's executor after the handler answered with this
  // takeover: the stream, any bytes already read past the request, the request,
  // and the worker pool for work that may block.
  virtual void start(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer,
                     boost::beast::http::request<boost::beast::http::string_body>&& req,
                     boost::asio::any_io_executor workers) = 0;
};

}  // namespace zerv
