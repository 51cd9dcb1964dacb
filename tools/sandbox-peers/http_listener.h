#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "http_peer.h"

namespace customer::sandbox {

// Serves one peer on a TCP address: HTTP/1.1 with keep-alive, idle connections closed after
// 30 seconds. Binding happens in the constructor, so a taken port fails at once.
class HTTPListener {
 public:
  HTTPListener(boost::asio::io_context& io, const std::string& host, unsigned short port,
               std::shared_ptr<const HTTPPeer> peer);

  // Starts accepting on the io_context.
  void Start();
  [[nodiscard]] unsigned short Port() const;
  // "http://<host>:<port><base path>", the URL to configure the service with.
  [[nodiscard]] std::string BaseURL() const;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string host_;
  std::shared_ptr<const HTTPPeer> peer_;
};

}  // namespace customer::sandbox
