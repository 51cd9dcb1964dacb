// The document generator client against a scripted HTTP server on loopback.
#include "peers/template_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/locked_log.h"
#include "support/stub_http_server.h"

namespace customer::peers {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Stub = testing::StubHTTPServer;

// Sends one document through SendData and checks what reaches the server, what the caller gets
// back and what is logged. Document() supplies the fixed record used by every test, so the JSON
// expected in the first test has to change along with it. PartOf cuts one named field out of the
// multipart body the stub recorded. The parameterised test plays one canned reply per row, and the
// last test dials an address where no server is expected. Each test creates the log, and the stub
// where there is one, before the client, so they outlive it.
RespGeneratorService Document() {
  return RespGeneratorService{.DocNumber = 3,
                              .Date = "2024-05-06",
                              .OrgTaxNum = "7701234567",
                              .OrgName = {},
                              .Name = "Pages",
                              .Amount = 30,
                              .Price = 4200,
                              .Sum = 4200};
}

// The named part of a multipart body: its header block and its content.
std::pair<std::string, std::string> PartOf(const Stub::Request& request, const std::string& name) {
  const auto& type = request.headers.at("content-type");
  // The 9 is the length of "boundary=", and everything after it is taken, so the boundary must be
  // unquoted and the last parameter. For boundary=abc the delimiter is CRLF, two dashes and abc;
  // that CRLF belongs to the delimiter, not to the content before it.
  const std::string delimiter = "\r\n--" + type.substr(type.find("boundary=") + 9);
  const auto& body = request.body;
  const auto at = body.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  // Backs up to the start of the line holding the name, so header lines above that one are not
  // part of the returned block.
  const auto line_start = body.rfind("\r\n", at);
  const auto header_start = line_start == std::string::npos ? 0 : line_start;
  const auto content_start = body.find("\r\n\r\n", at) + 4;
  // Searches for the whole delimiter, since content may itself contain a CRLF and two dashes. If
  // no delimiter follows, substr clamps the length and returns the rest of the body.
  const auto content_end = body.find(delimiter, content_start);
  return {body.substr(header_start, content_start - header_start),
          body.substr(content_start, content_end - content_start)};
}

TEST(TemplateClientTest, SendDataPostsTheRecordTheTemplateAndTheAddressAsAForm) {
  Stub stub([](const Stub::Request&) { return Stub::Reply{200, "application/json", "{}"}; });
  testing::LockedLog log;
  HTTPTemplateClient client(log.Logger(), TemplateClientSettings{stub.BaseURL() + "/generate"});
  // The explicit length keeps the bytes after the embedded zero; a string built from the bare
  // literal would stop after four. The CRLF and dashes near the end look like the start of a
  // delimiter and must still arrive as content.
  const std::string file("PK\x03\x04\0binary\r\n--x", 17);

  ASSERT_TRUE(
      client.SendData(core::Context::Background(), Document(), file, "a@example.com").has_value());

  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/generate");
  EXPECT_THAT(request.headers.at("content-type"), StartsWith("multipart/form-data; boundary="));

  const auto [data_headers, data] = PartOf(request, "data");
  EXPECT_THAT(data_headers, HasSubstr("Content-Type: application/json"));
  // Both sides are parsed, so key order and spacing do not matter. The empty OrgName has to arrive
  // as an empty object.
  EXPECT_EQ(boost::json::parse(data), boost::json::parse(R"({"docnumber":3,"date":"2024-05-06",
      "orgtaxnum":"7701234567","orgname":{},"name":"Pages","amount":30,"price":4200,"sum":4200})"));
  const auto [file_headers, file_bytes] = PartOf(request, "file");
  EXPECT_THAT(file_headers, HasSubstr("filename=\"report.docx\""));
  EXPECT_EQ(file_bytes, file);
  EXPECT_EQ(PartOf(request, "email").second, "a@example.com");
}

// One row of the table: the stub's reply, and the error kind and complete error text it must turn
// into. The name becomes the test's suffix, so it has to be a valid identifier part.
struct FailedAnswer {
  std::string name;
  Stub::Reply reply;
  const core::ErrorType* kind;
  std::string text;
};

class TemplateClientFailureTest : public ::testing::TestWithParam<FailedAnswer> {};

TEST_P(TemplateClientFailureTest, AnAnswerOtherThan2xxIsAnErrorOfItsKind) {
  const auto& c = GetParam();
  Stub stub([&c](const Stub::Request&) { return c.reply; });
  testing::LockedLog log;
  HTTPTemplateClient client(log.Logger(), TemplateClientSettings{stub.BaseURL()});

  auto sent = client.SendData(core::Context::Background(), Document(), "t", "a@example.com");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().IsType(*c.kind)) << sent.error().Text();
  EXPECT_EQ(sent.error().Text(), c.text);
  // A single request shows that a failed send is not repeated and that the Location of a redirect
  // is not visited.
  EXPECT_EQ(stub.Requests().size(), 1u);
  EXPECT_EQ(log.LevelOf("failed request on <SendData> of <TemplateClient>"), "error");
}

// The end of each text shows where the reason comes from: the "message" of a JSON body, else the
// body as it is, else "status 302" when the body is empty. A redirect counts as an internal error,
// like the 503.
INSTANTIATE_TEST_SUITE_P(
    Answers, TemplateClientFailureTest,
    ::testing::Values(
        FailedAnswer{"NotFoundWithAnErrorBody",
                     {404, "application/json",
                      R"({"statusCode":404,"error":"Not Found","message":"no such template"})"},
                     &core::ErrNotFound,
                     "failed request with status <404> on <SendData> of <TemplateClient>: no such "
                     "template"},
        FailedAnswer{"BadRequest",
                     {400, "application/json", R"({"message":"bad e-mail"})"},
                     &core::ErrInvalidArgs,
                     "failed request with status <400> on <SendData> of <TemplateClient>: bad "
                     "e-mail"},
        FailedAnswer{"UnavailableWithAPage",
                     {503, "text/html", "<html>down</html>"},
                     &core::ErrInternalError,
                     "failed request with status <503> on <SendData> of <TemplateClient>: "
                     "<html>down</html>"},
        FailedAnswer{"RedirectIsNotFollowed",
                     {302, "", "", {{"Location", "/elsewhere"}}},
                     &core::ErrInternalError,
                     "failed request with status <302> on <SendData> of <TemplateClient>: status "
                     "302"}),
    [](const auto& info) { return info.param.name; });

TEST(TemplateClientTest, NoAnswerIsAnInternalError) {
  testing::LockedLog log;
  HTTPTemplateClient client(log.Logger(), TemplateClientSettings{"http://127.0.0.1:1/"});
  auto sent = client.SendData(core::Context::Background(), Document(), "t", "a@example.com");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().IsType(core::ErrInternalError));
  // Without a reply there is no status to quote, so the text names the method and URL instead. The
  // match stops there because the rest depends on how the connection failed.
  EXPECT_THAT(sent.error().Text(),
              StartsWith("failed to request send data on <SendData> of <TemplateClient>: Post "
                         "\"http://127.0.0.1:1/\""));
  EXPECT_EQ(log.LevelOf("failed to request send data on <SendData> of <TemplateClient>"), "error");
}

}  // namespace
}  // namespace customer::peers
