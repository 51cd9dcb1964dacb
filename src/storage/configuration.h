#pragma once

#include <cstddef>
#include <string>

namespace customer::storage {

// Where and as whom the service reaches its MongoDB database.
struct Configuration {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Auth;
  // The SCRAM variant used when User is not empty: "SCRAM-SHA-1" or "SCRAM-SHA-256".
  std::string AuthMechanism = "SCRAM-SHA-1";
  std::string DatabaseName;
  // How long opening a connection to the server may take.
  std::size_t ConnectTimeoutMS = 5000;
  // How long one operation may wait for the server's reply on an open connection. A server
  // that stops answering (stalled, paused, cut off) fails the operation after this instead of
  // holding its worker for the driver's default of five minutes; it must stay above the
  // slowest legitimate query, since the server itself ends queries at the request's deadline.
  std::size_t SocketTimeoutMS = 10000;
  // Clients the service keeps open at most; a request waits for a free one at most until its
  // deadline.
  std::size_t MaxPoolSize = 100;
};

}  // namespace customer::storage
