#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/metrics.h"
#include "models/account.h"

namespace customer::peers {

// The data of one accounting document as the document generator fills it into the template.
struct RespGeneratorService {
  std::int64_t DocNumber = 0;  // "docnumber"
  std::string Date;            // "date", year-month-day
  std::string OrgTaxNum;       // "orgtaxnum"
  models::Name OrgName;        // "orgname", empty parts left out
  std::string Name;            // "name"
  std::uint64_t Amount = 0;    // "amount"
  std::int64_t Price = 0;      // "price"
  std::int64_t Sum = 0;        // "sum"

  bool operator==(const RespGeneratorService&) const = default;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                const RespGeneratorService& data);
RespGeneratorService tag_invoke(boost::json::value_to_tag<RespGeneratorService>,
                                const boost::json::value& in);

struct TemplateClientSettings {
  std::string Templategen;    // the URL the documents are posted to
  core::PeerMetrics Metrics;  // records nothing unless wiring resolves it
};

// The document generator: fills a template with one document's data and mails the result.
class TemplateClient {
 public:
  virtual ~TemplateClient() = default;
  // Asks for one document to be produced and sent to `email`. Nothing on success; otherwise
  // ErrInternalError when no answer arrives, or the peer-status kind of the answer.
  [[nodiscard]] virtual core::Status SendData(const core::Context& ctx,
                                              const RespGeneratorService& data,
                                              std::string_view file,
                                              const std::string& email) const = 0;
};

// SendData as a POST of multipart/form-data to the generator's URL with the parts "data"
// (the record as JSON), "file" (the template) and "email". Any 2xx is success.
class HTTPTemplateClient final : public TemplateClient {
 public:
  // Refuses to build (std::invalid_argument) without a logger.
  HTTPTemplateClient(core::LoggerPtr logger, TemplateClientSettings settings);

  [[nodiscard]] core::Status SendData(const core::Context& ctx, const RespGeneratorService& data,
                                      std::string_view file,
                                      const std::string& email) const override;

 private:
  core::LoggerPtr logger_;
  TemplateClientSettings settings_;
};

[[nodiscard]] std::shared_ptr<TemplateClient> NewTemplateClient(core::LoggerPtr logger,
                                                                TemplateClientSettings settings);

}  // namespace customer::peers
