/*
 * Maps FastifyError to and from JSON through Boost.JSON's tag_invoke hooks; both directions must
 * keep the same three keys, or a written error would not read back equal.
 */
#include "peers/fastify_error.h"

#include <boost/json.hpp>

#include "models/json_read.h"

namespace customer::peers {

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const FastifyError& error) {
  out = boost::json::object{
      {"statusCode", error.StatusCode}, {"error", error.Error}, {"message", error.Message}};
}

FastifyError tag_invoke(boost::json::value_to_tag<FastifyError>, const boost::json::value& in) {
  const auto& object = models::detail::AsObject(in, "error body");
  // Starts from the type's defaults, a zero status and empty texts.
  FastifyError error;
  models::detail::Read(object, "statusCode", error.StatusCode);
  models::detail::Read(object, "error", error.Error);
  models::detail::Read(object, "message", error.Message);
  return error;
}

}  // namespace customer::peers
