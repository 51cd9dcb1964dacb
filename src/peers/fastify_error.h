#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>

namespace customer::peers {

// The error body of the auth service, the tariff catalogue and the verification service.
struct FastifyError {
  std::int64_t StatusCode = 0;  // "statusCode", as the peer reports it
  std::string Error;            // "error", the reason phrase
  std::string Message;          // "message", the cause; the only field the clients use

  bool operator==(const FastifyError&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const FastifyError& error);
FastifyError tag_invoke(boost::json::value_to_tag<FastifyError>, const boost::json::value& in);

}  // namespace customer::peers
