/*
 * Sends one document's data, its template file and a recipient address to an HTTP generator and
 * turns the answer into a status. SendData serialises the record through the value_from conversion
 * below, posts three form parts with MakeRequest, records the outcome and duration, and then tells
 * two failures apart: no answer at all, and an answer outside 200 to 299. PeerMessage serves only
 * the second, drawing a readable text from the answer. The client's own members are its logger and
 * its settings, and SendData changes neither.
 */
#include "peers/template_client.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "core/refuse.h"
#include "peers/detail/call_metrics.h"
#include "peers/fastify_error.h"
#include "peers/request.h"

namespace customer::peers {
namespace {

// The generator's answer is only read for its message; a long page is cut in the error.
constexpr std::size_t kMaxMessageBytes = 512;

// The generator's own message: the "message" of an error body in the platform's form, else
// the beginning of whatever it answered.
std::string PeerMessage(const RawResponse& response) {
  auto decoded = DecodeBody(response);
  // A body that does not decode, is no object or has no string under "message" is not an error
  // here; it falls through to the raw text.
  if (decoded && decoded->is_object()) {
    if (const auto* message = decoded->as_object().if_contains("message");
        message != nullptr && message->is_string()) {
      return std::string(message->get_string());
    }
  }
  // Keeps the error text from ending empty: a bare 502 reads "status 502".
  if (response.Body.empty()) return fmt::format("status {}", response.StatusCode);
  return response.Body.substr(0, kMaxMessageBytes);
}

}  // namespace

// Boost.JSON finds this overload by argument-dependent lookup, so it has to stay in the record's
// namespace. The keys are written even at their defaults, so a DocNumber of 0 is sent as 0.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const RespGeneratorService& data) {
  out = boost::json::object{
      {"docnumber", data.DocNumber}, {"date", data.Date},
      {"orgtaxnum", data.OrgTaxNum}, {"orgname", boost::json::value_from(data.OrgName)},
      {"name", data.Name},           {"amount", data.Amount},
      {"price", data.Price},         {"sum", data.Sum}};
}

// An absent key leaves the field's default, but a present value of the wrong kind throws, null
// included, and so does a number that does not fit, such as an "amount" of -1.
RespGeneratorService tag_invoke(boost::json::value_to_tag<RespGeneratorService>,
                                const boost::json::value& in) {
  const auto& o = in.as_object();
  RespGeneratorService data;
  const auto read = [&o](std::string_view key) -> const boost::json::value* {
    return o.if_contains(key);
  };
  if (const auto* v = read("docnumber")) data.DocNumber = v->to_number<std::int64_t>();
  if (const auto* v = read("date")) data.Date = std::string(v->as_string());
  if (const auto* v = read("orgtaxnum")) data.OrgTaxNum = std::string(v->as_string());
  if (const auto* v = read("orgname")) data.OrgName = boost::json::value_to<models::Name>(*v);
  if (const auto* v = read("name")) data.Name = std::string(v->as_string());
  if (const auto* v = read("amount")) data.Amount = v->to_number<std::uint64_t>();
  if (const auto* v = read("price")) data.Price = v->to_number<std::int64_t>();
  if (const auto* v = read("sum")) data.Sum = v->to_number<std::int64_t>();
  return data;
}

HTTPTemplateClient::HTTPTemplateClient(core::LoggerPtr logger, TemplateClientSettings settings)
    : logger_(std::move(logger)), settings_(std::move(settings)) {
  // Tests the member, since the parameter has already been moved from.
  if (!logger_) core::RefuseToBuild("logger is nil on <NewTemplateClient>");
}

std::shared_ptr<TemplateClient> NewTemplateClient(core::LoggerPtr logger,
                                                  TemplateClientSettings settings) {
  return std::make_shared<HTTPTemplateClient>(std::move(logger), std::move(settings));
}

core::Status HTTPTemplateClient::SendData(const core::Context& ctx,
                                          const RespGeneratorService& data, std::string_view file,
                                          const std::string& email) const {
  RequestSettings settings;
  settings.URL = settings_.Templategen;
  settings.Form = {
      FormPart{"data", boost::json::serialize(boost::json::value_from(data)), "",
               "application/json"},
      FormPart{"file", std::string(file), "report.docx",
               "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      FormPart{"email", email, "", ""},
  };
  const auto started = std::chrono::steady_clock::now();
  auto response = MakeRequest(ctx, settings);
  // Observed before the result is examined, so calls without an answer are measured too; the
  // steady clock keeps the duration clear of wall-clock changes.
  settings_.Metrics.Observe(detail::HTTPOutcome(ctx, response),
                            std::chrono::steady_clock::now() - started);
  if (!response) {
    logger_->Error("failed to request send data on <SendData> of <TemplateClient>",
                   {core::ErrorField(response.error()), {"docNumber", data.DocNumber}});
    return core::Fail(
        core::Error::New("failed to request send data on <SendData> of <TemplateClient>",
                         response.error(), core::ErrInternalError));
  }
  // Here an answer did arrive, and its status decides: 204 passes, while 302 and 404 both fail
  // with the kind KindOfPeerStatus gives them.
  if (response->StatusCode < 200 || response->StatusCode > 299) {
    const std::string message = PeerMessage(*response);
    logger_->Error("failed request on <SendData> of <TemplateClient>",
                   {core::ErrorField(message),
                    {"status", response->StatusCode},
                    {"docNumber", data.DocNumber}});
    return core::Fail(
        fmt::format("failed request with status <{}> on <SendData> of <TemplateClient>: {}",
                    response->StatusCode, message),
        core::KindOfPeerStatus(response->StatusCode));
  }
  return {};
}

}  // namespace customer::peers
