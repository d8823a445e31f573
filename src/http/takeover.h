// Handing a connection over to another protocol (WebSocket). Only the few
// translation units that speak such a protocol include this header.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>

#include "http/request.h"
#include "tls/stream.h"

namespace zerv {

class StreamTakeover : public Takeover {
 public:
  // The status of the answer the protocol sent to the request (101, or the
  // refusal of a bad upgrade): the request's log line.
  using Answered = std::function<void(unsigned status)>;

  // Called on the connection's executor after the handler answered with this
  // takeover: the connection (plain or TLS), any bytes already read past the
  // request, the request,
  // the worker pool for work that may block, and what to call once the
  // answer to the request is sent.
  virtual void start(tls::Stream&& stream, boost::beast::flat_buffer&& buffer,
                     boost::beast::http::request<boost::beast::http::string_body>&& req,
                     boost::asio::any_io_executor workers, Answered answered) = 0;
};

}  // namespace zerv
