// What a gRPC peer call costs on a kept channel against a channel per call: ApplyDiscounts on
// the stand-in discount service, one call at a time, made with the service's own call helper
// (its deadline and cancellation), taking turns between a channel opened for every call, as
// the service does today, and one channel kept for the whole run.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "core/context.h"
#include "discount/service.grpc.pb.h"
#include "peers/detail/grpc_call.h"

namespace {

constexpr const char* kProgram = "bench-grpc-reuse";
constexpr const char* kUsage =
    R"(usage: bench-grpc-reuse --discount HOST:PORT [--duration S] [--count N]

Calls discount.DiscountService/ApplyDiscounts on the stand-in discount service of
tools/sandbox-peers with a checkout's request (three products), one call at a time, taking
turns between a new channel per call (new_channel) and one channel for the whole run
(reused_channel). Each call has a deadline of 5 s. Prints one JSON object with, for each,
"calls_per_second", p50/p99 in microseconds and this process's CPU microseconds per call.

  --discount  the discount peer as sandbox-peers announces it (127.0.0.1:PORT); loopback only
  --duration  seconds for both together (default 5)
  --count     calls of each; ends a variant early when reached
)";

constexpr std::chrono::seconds kDeadline{5};

// Makes one call and returns true only for an OK status with a nonzero price; otherwise error says
// why. The stub is made anew for both variants, so its cost is in both figures and the channel is
// what differs.
bool Call(const std::shared_ptr<grpc::Channel>& channel,
          const discount::ApplyDiscountRequest& request, std::string& error) {
  const auto ctx =
      customer::core::Context::WithTimeout(customer::core::Context::Background(), kDeadline);
  auto stub = discount::DiscountService::NewStub(channel);
  // A ClientContext serves one call only. The asynchronous call keeps pointers to it, to the
  // request and to the response, so all three must live until done is called.
  grpc::ClientContext client_context;
  discount::ApplyDiscountResponse response;
  const grpc::Status status = customer::peers::detail::CallUnary(
      ctx, client_context, [&](std::function<void(grpc::Status)> done) {
        stub->async()->ApplyDiscounts(&client_context, &request, &response, std::move(done));
      });
  if (!status.ok()) {
    error = customer::peers::detail::StatusText(status);
    return false;
  }
  // A price left out of the answer reads as 0 too, so an empty but OK response counts as a
  // failure.
  if (response.price() == 0) {
    error = "the discount service answered no price";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(kProgram, kUsage,
                         {{"--discount", ""}, {"--duration", "5"}, {"--count", ""}});
  options.Parse(argc, argv);
  const std::string target = options.Text("--discount");
  if (target.empty()) options.Usage("--discount is required");
  const bench::Bound bound = bench::BoundOf(options);
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || !bench::IsLoopback(target.substr(0, colon))) {
    bench::Die(kProgram, "--discount must be HOST:PORT on loopback, not " + target);
  }

  // Built once and passed by reference to both variants, so they send the same payload and
  // building it is not part of a call.
  discount::ApplyDiscountRequest request;
  request.mutable_userinformation()->set_id("6560f1a2b3c4d5e6f7a8b901");
  request.mutable_userinformation()->set_type("org");
  for (int i = 0; i < 3; ++i) {
    auto* product = request.add_products();
    // One digit completes a 24-character id, which holds for i below 10. The prices come to 10000,
    // 20000 and 30000.
    product->set_id("6560f1a2b3c4d5e6f7a8c00" + std::to_string(i));
    product->set_price(10000 * static_cast<std::uint64_t>(i + 1));
    product->set_term(1);
    product->set_group("templategen");
  }

  // Opened before the run, so this channel's opening is not part of any reused_channel call. The
  // lambda below refers to it, so it must outlive the run.
  auto kept = customer::peers::detail::OpenChannel(target);
  if (!kept) bench::Die(kProgram, kept.error().Text());

  std::vector<bench::Variant> variants;
  variants.push_back({"new_channel", [&](std::string& error) {
                        // Opening and releasing the channel both fall inside the call, as they are
                        // the cost in question. A failed open is reported like a failed call.
                        auto channel = customer::peers::detail::OpenChannel(target);
                        if (!channel) {
                          error = channel.error().Text();
                          return false;
                        }
                        return Call(*channel, request, error);
                      }});
  variants.push_back(
      {"reused_channel", [&](std::string& error) { return Call(*kept, request, error); }});

  std::string error;
  // A failure ends the program here, so no partial JSON is printed.
  if (!bench::Interleave(variants, bound, 20, error)) bench::Die(kProgram, error);

  // The target comes from the command line and is escaped; the variant names are literals that
  // need none. Two fields precede the variants, so each can begin with a comma.
  std::string out = "{\"name\":\"grpc-reuse\",\"target\":" + bench::JSONString(target);
  for (auto& variant : variants) {
    out +=
        ",\"" + variant.name + "\":" + variant.series.JSON("calls_per_second", variant.cpu_micros);
  }
  out += "}";
  std::puts(out.c_str());
  return 0;
}
