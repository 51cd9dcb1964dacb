// The gRPC frame over loopback: the call log, recovery, registration, binding, TLS with client
// certificates and the graceful stop, with controllers of the test's own making.
#include "grpc/server.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "callback/service.grpc.pb.h"
#include "customer/service.grpc.pb.h"
#include "support/mongo_fixture.h"
#include "support/test_env.h"
#include "support/tls_files.h"
#include "support/wait.h"

namespace customer::grpc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Stands in for the customer controller. `InsertHistory` hands its body to the base's `Unary`, so
// the call log, recovery, queueing and tracing under test are those of the frame, while each test
// decides the answer by replacing `handle`.
class FakeCustomer final : public Served<::customer::CustomerService> {
 public:
  // Replaced by tests, usually before `Start`. It has no lock of its own and is read on the
  // server's threads, so it may change only while no call is running.
  std::function<::grpc::Status(const core::Context&, const ::customer::History&)> handle =
      [](const core::Context&, const ::customer::History&) { return ::grpc::Status::OK; };
  // Atomic because several workers can be in the handler at once while the test thread reads the
  // count.
  std::atomic<int> calls{0};

  ::grpc::ServerUnaryReactor* InsertHistory(::grpc::CallbackServerContext* call,
                                            const ::customer::History* request,
                                            ::google::protobuf::Empty*) override {
    return Unary(call, "InsertHistory", [this, request](const core::Context& ctx) {
      // Counted before `handle` runs, so a call whose handler throws is counted too.
      ++calls;
      return handle(ctx, *request);
    });
  }
};

// Entries whose message starts with `prefix`.
std::vector<boost::json::object> EntriesStartingWith(const testing::LockedLog& log,
                                                     std::string_view prefix) {
  // Entries keep the order of the log, so `back()` on the result is the latest match.
  std::vector<boost::json::object> found;
  for (auto& entry : log.Entries()) {
    if (entry.at("msg").as_string().starts_with(prefix)) found.push_back(entry);
  }
  return found;
}

// One server per test: `Start` brings it up on its own thread, `Insert` calls it as a client
// would, and `TearDown` stops it before joining that thread. Everything the frame logs lands in
// `log_`, where the tests look for it.
class GRPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override { handler_ = std::make_shared<FakeCustomer>(); }

  void TearDown() override {
    // `server_` is null when a test never started one or dropped it after a failed `Listen`. The
    // result is ignored because some tests have already stopped the server themselves; two seconds
    // bound the wait for a call left behind.
    if (server_) (void)server_->Stop(core::Context::WithTimeout(core::Context::Background(), 2s));
    // Joined after `Stop`, which is what ends `Run`. A thread still joinable when destroyed would
    // terminate the whole test program.
    if (run_.joinable()) run_.join();
  }

  // A server with the fake customer controller on a free port of 127.0.0.1.
  core::Status Start(GRPCSettings settings = {}) {
    auto created = NewGRPC(log_.Logger());
    if (!created) return core::Fail(created.error());
    server_ = std::move(*created);
    server_->Register(ServedServices{handler_});
    // Only empty settings are filled in, so a test can choose its own host or port. It also means
    // an empty host cannot be tried through `Start`; the plaintext tests call `Listen` themselves
    // for that reason.
    if (settings.Host.empty()) settings.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test programs running side by side do not
    // collide; `Target` asks the server which one it got.
    if (settings.Port.empty()) settings.Port = "0";
    auto listening = server_->Listen(settings);
    // On failure `server_` stays set but no thread is started. Tests that expect this reset
    // `server_`, so that `TearDown` does not stop a server that never listened.
    if (!listening) return listening;
    run_ = std::thread([this] { server_->Run(); });
    return {};
  }

  // Meaningful only after a successful `Listen`, when the real port is known. The loopback address
  // also reaches a server bound to 0.0.0.0.
  std::string Target() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  // The channel connects on first use, so a connection that fails shows up in the status of the
  // call and not here.
  std::shared_ptr<::grpc::Channel> Plaintext() const {
    return ::grpc::CreateChannel(Target(), ::grpc::InsecureChannelCredentials());
  }

  ::grpc::Status Insert(const std::shared_ptr<::grpc::Channel>& channel,
                        std::optional<std::chrono::milliseconds> deadline = 5s,
                        const std::string& user = "u-1") const {
    // The stub is synchronous: `Insert` returns once the call is answered or its deadline passes.
    // Tests that need a call in flight run it through `std::async`.
    auto stub = ::customer::CustomerService::NewStub(channel);
    ::grpc::ClientContext context;
    // Without a value the call carries no deadline at all, which is how the log test gets an entry
    // with no deadline field.
    if (deadline) context.set_deadline(std::chrono::system_clock::now() + *deadline);
    ::customer::History request;
    // The user id lets one handler tell callers apart, such as "u-1", which is made to throw, or
    // "late", which is counted.
    request.set_userid(user);
    ::google::protobuf::Empty response;
    return stub->InsertHistory(&context, request, &response);
  }

  // Members are destroyed in reverse order, so the server goes before the controller it serves and
  // the log it writes to.
  testing::LockedLog log_;
  std::shared_ptr<FakeCustomer> handler_;
  std::unique_ptr<GRPC> server_;
  std::thread run_;
};

TEST_F(GRPCServerTest, NewGRPCRefusesAMissingLogger) {
  auto created = NewGRPC(nullptr);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().IsType(core::ErrInvalidArgs));
  EXPECT_EQ(created.error().Text(), "Logger is nil on <NewGRPC>");
}

TEST_F(GRPCServerTest, ASuccessfulCallLogsOneInfoEntryWithTheCallsFields) {
  ASSERT_TRUE(Start().has_value());
  // No deadline is passed, for the check below that its field is absent; the default of 5 s would
  // put it there.
  ASSERT_TRUE(Insert(Plaintext(), std::nullopt).ok());

  // The log is read as soon as the client has its answer, so this relies on the entry being
  // written before the call completes.
  const auto entries = EntriesStartingWith(log_, "finished ");
  ASSERT_EQ(entries.size(), 1u);
  const auto& entry = entries[0];
  EXPECT_EQ(entry.at("msg"), "finished unary call with code OK");
  EXPECT_EQ(entry.at("level"), "info");
  EXPECT_EQ(entry.at("system"), "grpc");
  EXPECT_EQ(entry.at("span.kind"), "server");
  EXPECT_EQ(entry.at("grpc.service"), "customer.CustomerService");
  EXPECT_EQ(entry.at("grpc.method"), "InsertHistory");
  EXPECT_EQ(entry.at("grpc.code"), "OK");
  EXPECT_TRUE(entry.at("grpc.time_ms").is_number());
  EXPECT_TRUE(models::ParseRFC3339(entry.at("grpc.start_time").as_string()).has_value());
  EXPECT_FALSE(entry.contains("grpc.request.deadline"));
  EXPECT_FALSE(entry.contains("error"));
  EXPECT_TRUE(log_.Find("Starting GRPC Server").is_object());
}

// A call's trace: the caller's traceparent continued (or a new trace for a bad one), on the
// handler's context and on every line written for the call, and named back to the caller.
TEST_F(GRPCServerTest, TheCallersTraceReachesTheHandlerAndTheLogAndComesBack) {
  constexpr std::string_view kTraceID = "4bf92f3577b34da6a3ce929d0e0e4736";
  // Written on a server thread and read here only after the call has returned; the cases run one
  // call at a time.
  std::string seen_trace;
  handler_->handle = [&](const core::Context& ctx, const ::customer::History&) {
    seen_trace = ctx.Trace() != nullptr ? std::string(ctx.Trace()->TraceID()) : "none";
    // Logged through the plain logger, not one taken from `ctx`, so the trace fields on this line
    // must come from what the frame sets up around the handler.
    log_.Logger()->Info("inside the handler");
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(Start().has_value());
  struct Case {
    std::string name;
    std::string traceparent;
    bool continued;
  };
  // A traceparent has four parts: version, 32-digit trace id, 16-digit parent id and flags. The
  // malformed one lacks the flags, so its trace id must not be taken over although it reads well
  // by itself.
  const std::vector<Case> cases = {
      {"Valid", "00-" + std::string(kTraceID) + "-00f067aa0ba902b7-01", true},
      {"Malformed", "00-" + std::string(kTraceID) + "-00f067aa0ba902b7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = ::customer::CustomerService::NewStub(Plaintext());
    ::grpc::ClientContext context;
    context.AddMetadata("traceparent", c.traceparent);
    ::customer::History request;
    ::google::protobuf::Empty response;
    ASSERT_TRUE(stub->InsertHistory(&context, request, &response).ok());
    // A refused traceparent must still give a trace. The handler's "none" would pass this line but
    // fail below, where the trace sent back has to equal the one the handler saw.
    EXPECT_EQ(seen_trace == kTraceID, c.continued) << seen_trace;

    const auto answered = context.GetServerInitialMetadata().find("traceresponse");
    ASSERT_NE(answered, context.GetServerInitialMetadata().end());
    // gRPC metadata values are not null-terminated, so the view is built from pointer and length.
    const auto parsed =
        core::ParseTraceparent(std::string_view(answered->second.data(), answered->second.size()));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::string_view(parsed->trace_id.data(), 32), seen_trace);
    // The parent id sent back is the server's own span, and the log lines of the call must carry
    // the same one.
    const std::string span(parsed->parent_id.data(), 16);
    for (const auto* msg : {"inside the handler", "finished unary call with code OK"}) {
      SCOPED_TRACE(msg);
      const auto entries = EntriesStartingWith(log_, msg);
      ASSERT_FALSE(entries.empty());
      // Both cases write to the same log, so the last match is the one belonging to the current
      // case.
      EXPECT_EQ(entries.back().at("traceId").as_string(), seen_trace);
      EXPECT_EQ(entries.back().at("spanId").as_string(), span);
    }
  }
}

TEST_F(GRPCServerTest, TheCallersDeadlineReachesTheLogAndTheHandlersContext) {
  std::optional<std::chrono::milliseconds> remaining;
  handler_->handle = [&](const core::Context& ctx, const ::customer::History&) {
    remaining = ctx.Remaining();
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(Start().has_value());
  ASSERT_TRUE(Insert(Plaintext(), 30s).ok());

  const auto entries = EntriesStartingWith(log_, "finished ");
  ASSERT_EQ(entries.size(), 1u);
  const auto deadline = models::ParseRFC3339(entries[0].at("grpc.request.deadline").as_string());
  ASSERT_TRUE(deadline.has_value());
  // The call was given 30 s; asking for more than 20 s leaves room for a slow machine yet still
  // shows that the caller's deadline was used.
  EXPECT_GT(*deadline, models::Now() + 20s);
  ASSERT_TRUE(remaining.has_value());
  EXPECT_GT(*remaining, 20s);
  // The wire carries the timeout in coarse units, so it may arrive a little longer.
  EXPECT_LE(*remaining, 31s);
}

// A status code with the spelling and the level its log entry must have. The name also becomes the
// test's name, so it has to be letters and digits only.
struct CodeCase {
  ::grpc::StatusCode code;
  std::string name;
  std::string level;
};

class GRPCCallLevelTest : public GRPCServerTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(GRPCCallLevelTest, AFailedCallIsLoggedAtTheLevelOfItsCode) {
  const auto& c = GetParam();
  handler_->handle = [&](const core::Context&, const ::customer::History&) {
    // The text is fixed so that the entry's "error" field can be checked to carry the handler's
    // message unchanged.
    return ::grpc::Status(c.code, "because");
  };
  ASSERT_TRUE(Start().has_value());
  const auto status = Insert(Plaintext());
  EXPECT_EQ(status.error_code(), c.code);

  const auto entries = EntriesStartingWith(log_, "finished ");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("msg").as_string(), "finished unary call with code " + c.name);
  EXPECT_EQ(entries[0].at("level").as_string(), c.level);
  EXPECT_EQ(entries[0].at("grpc.code").as_string(), c.name);
  EXPECT_EQ(entries[0].at("error"), "because");
}

// Covers the sixteen codes other than OK, whose entry is checked above. The logged names differ
// from the C++ constants: `CANCELLED` is written "Canceled", with one l.
INSTANTIATE_TEST_SUITE_P(
    Codes, GRPCCallLevelTest,
    ::testing::Values(CodeCase{::grpc::StatusCode::CANCELLED, "Canceled", "info"},
                      CodeCase{::grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument", "info"},
                      CodeCase{::grpc::StatusCode::NOT_FOUND, "NotFound", "info"},
                      CodeCase{::grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists", "info"},
                      CodeCase{::grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated", "info"},
                      CodeCase{::grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded", "warn"},
                      CodeCase{::grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied", "warn"},
                      CodeCase{::grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted", "warn"},
                      CodeCase{::grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition",
                               "warn"},
                      CodeCase{::grpc::StatusCode::ABORTED, "Aborted", "warn"},
                      CodeCase{::grpc::StatusCode::OUT_OF_RANGE, "OutOfRange", "warn"},
                      CodeCase{::grpc::StatusCode::UNAVAILABLE, "Unavailable", "warn"},
                      CodeCase{::grpc::StatusCode::UNKNOWN, "Unknown", "error"},
                      CodeCase{::grpc::StatusCode::UNIMPLEMENTED, "Unimplemented", "error"},
                      CodeCase{::grpc::StatusCode::INTERNAL, "Internal", "error"},
                      CodeCase{::grpc::StatusCode::DATA_LOSS, "DataLoss", "error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(GRPCServerTest, AnExceptionInAHandlerAnswersInternalWithItsTextAndTheServerGoesOn) {
  handler_->handle = [](const core::Context&,
                        const ::customer::History& request) -> ::grpc::Status {
    // `Insert` sends "u-1" unless told otherwise, so the first call throws.
    if (request.userid() == "u-1") throw std::runtime_error("handler blew up");
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(Start().has_value());
  const auto channel = Plaintext();

  const auto failed = Insert(channel);
  EXPECT_EQ(failed.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "handler blew up");
  const auto internal = log_.Find("finished unary call with code Internal");
  ASSERT_TRUE(internal.is_object());
  EXPECT_EQ(internal.at("level"), "error");
  EXPECT_EQ(internal.at("error"), "handler blew up");

  // Replaced while the server runs, which is possible because the failed call has ended and no
  // other is in flight. The next call sends "u-1" again and would otherwise throw once more.
  handler_->handle = [](const core::Context&, const ::customer::History&) {
    return ::grpc::Status::OK;
  };
  EXPECT_TRUE(Insert(channel).ok());
  // Two, since the call that threw was counted before its handler ran.
  EXPECT_EQ(handler_->calls.load(), 2);
}

TEST_F(GRPCServerTest, AnUnregisteredServiceIsUnimplementedAndNotLogged) {
  ASSERT_TRUE(Start().has_value());
  // Only the customer controller is registered, so no handler of the frame is entered for this
  // service; that is why the call leaves no "finished" entry.
  auto stub = ::payment_callback::PaymentCallbackService::NewStub(Plaintext());
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  ::google::protobuf::Empty response;
  const auto status = stub->OnSuccess(&context, ::payment_callback::Event(), &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(EntriesStartingWith(log_, "finished ").empty());
}

TEST_F(GRPCServerTest, PlaintextServingIsAnnouncedWithAWarning) {
  ASSERT_TRUE(Start().has_value());
  bool warned = false;
  for (const auto& entry : log_.Entries()) {
    if (entry.at("level") == "warn" &&
        entry.at("msg").as_string().starts_with("GRPC server serves plaintext")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(GRPCServerTest, APortAlreadyTakenFailsListen) {
  boost::asio::io_context io;
  // Binds and listens on a free port, and keeps it until the end of the test so that the server
  // cannot have it.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = taken.local_endpoint().port();

  const auto started = Start(GRPCSettings{.Port = std::to_string(port)});
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Text(), HasSubstr(std::to_string(port)));
  EXPECT_TRUE(log_.Find("GRPC Listen error").is_object());
  server_.reset();
}

TEST_F(GRPCServerTest, StopWaitsForARunningCallThenSaysSo) {
  // A promise can be set only once, so this handler serves exactly one call.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  handler_->handle = [&](const core::Context&, const ::customer::History&) {
    entered.set_value();
    released.wait();
    return ::grpc::Status::OK;
  };
  ASSERT_TRUE(Start().has_value());
  auto call = std::async(std::launch::async, [this] { return Insert(Plaintext()); });
  // `Stop` must find the call already inside its handler; without this wait it could run before
  // the call arrived and have nothing to wait for.
  entered.get_future().wait();

  auto stopped = std::async(std::launch::async, [this] {
    return server_->Stop(core::Context::WithTimeout(core::Context::Background(), 10s));
  });
  // `Stop` has 10 s, so still waiting after 300 ms means it is held by the running call. The
  // shutdown line must not be in the log yet either, as it is written only once the calls are
  // done.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(log_.Find("Shutting down GRPC server...").is_object());

  release.set_value();
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_TRUE(call.get().ok());
  const auto entries = log_.Entries();
  std::vector<std::string> order;
  for (const auto& entry : entries) {
    const std::string msg(entry.at("msg").as_string());
    if (msg.starts_with("finished ") || msg == "Shutting down GRPC server...") order.push_back(msg);
  }
  // The order is the point: the call's own entry comes first, then the shutdown line.
  EXPECT_THAT(order, ::testing::ElementsAre("finished unary call with code OK",
                                            "Shutting down GRPC server..."));
}

TEST_F(GRPCServerTest, AStopOutOfTimeCancelsTheCallsStillRunning) {
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  handler_->handle = [&](const core::Context& ctx, const ::customer::History&) {
    entered.set_value();
    // Returns as soon as the context ends, and the result must then be true; if nothing cancels
    // the call it gives up after 20 s.
    cancelled = ctx.WaitFor(20s);
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, "gave up");
  };
  ASSERT_TRUE(Start().has_value());
  auto call = std::async(std::launch::async, [this] { return Insert(Plaintext(), 30s); });
  entered.get_future().wait();

  const auto started = std::chrono::steady_clock::now();
  auto stopped = server_->Stop(core::Context::WithTimeout(core::Context::Background(), 300ms));
  // Far below the handler's 20 s and the client's 30 s, so a `Stop` that merely sat out either of
  // them would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "failed to shutdown grpc server: context deadline exceeded");
  // Read right after `Stop` returns, so `Stop` must wait for the cancelled handler to finish and
  // not just signal it.
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(call.get().ok());
  EXPECT_TRUE(log_.Find("Shutting down GRPC server...").is_object());
}

TEST_F(GRPCServerTest, ACallersCancellationCancelsTheHandlersContext) {
  std::promise<void> entered;
  // Carries the context's reason from the handler's thread to the test, and shows by becoming
  // ready that the handler woke up.
  std::promise<std::optional<std::string>> ended;
  handler_->handle = [&](const core::Context& ctx, const ::customer::History&) {
    entered.set_value();
    ctx.WaitFor(20s);
    ended.set_value(ctx.Err());
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, "gave up");
  };
  ASSERT_TRUE(Start().has_value());

  // The call is made by hand because `Insert` keeps its `ClientContext` to itself, and the test
  // needs it to cancel.
  auto stub = ::customer::CustomerService::NewStub(Plaintext());
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  ::google::protobuf::Empty response;
  // Uses the stub, context and response by reference. They are declared earlier and so outlive
  // this future, whose destructor waits for the call to end.
  auto call = std::async(std::launch::async, [&] {
    return stub->InsertHistory(&context, ::customer::History(), &response);
  });
  entered.get_future().wait();
  context.TryCancel();

  auto reason = ended.get_future();
  // Ten seconds is less than the handler's own 20 s wait, so a handler that only timed out is not
  // taken for a cancelled one.
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready) << "the handler was not cancelled";
  // The reason must be the caller's cancellation and not a passed deadline, which would end the
  // context as well.
  EXPECT_EQ(reason.get(), std::optional<std::string>(core::kContextCanceled));
  EXPECT_EQ(call.get().error_code(), ::grpc::StatusCode::CANCELLED);
}

// Handlers that block: each waits until the test opens the gate, counting how many run at once.
struct Gate {
  std::atomic<int> running{0};
  // The highest value `running` has reached, by which a test sees how many workers really ran
  // together.
  std::atomic<int> most{0};
  std::promise<void> full;  // set when `expected` handlers first run at once
  // Makes sure `full` is set once: `running` can reach `expected` again and again as calls come
  // and go, and setting a promise twice throws.
  std::atomic<bool> filled{false};
  int expected = 0;
  std::promise<void> open;
  // Initialised from `open`, so it must stay declared after it. It is shared because many handlers
  // wait on the same opening.
  std::shared_future<void> opened = open.get_future().share();

  ::grpc::Status Pass() {
    const int now = ++running;
    int seen = most.load();
    // Raises `most` to `now` unless another handler has stored more. A failed exchange reloads
    // `seen`: with `now` 2 and `seen` 1, if another thread stores 2 first, `seen` becomes 2 and
    // the loop ends.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (now == expected && !filled.exchange(true)) full.set_value();
    // The limit keeps a worker from blocking forever when the test gives up before opening the
    // gate; the call then answers ABORTED.
    const bool released = opened.wait_for(20s) == std::future_status::ready;
    --running;
    return released ? ::grpc::Status::OK
                    : ::grpc::Status(::grpc::StatusCode::ABORTED, "the gate never opened");
  }
};

TEST_F(GRPCServerTest, CallersBeyondTheWorkersWaitForOneAndAllSucceed) {
  constexpr int kWorkers = 2;
  constexpr int kCallers = 48;
  Gate gate;
  gate.expected = kWorkers;
  handler_->handle = [&](const core::Context&, const ::customer::History&) { return gate.Pass(); };
  // With 2 of the 48 calls running, at most 46 wait, which fits the queue of 64, so none may be
  // refused.
  ASSERT_TRUE(Start(GRPCSettings{.Workers = kWorkers, .MaxQueuedCalls = 64}).has_value());

  const auto channel = Plaintext();
  std::vector<std::future<::grpc::Status>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Insert(channel, 30s); }));
  }
  // The gate opens only once both workers are inside it together; otherwise early calls could pass
  // one at a time and the peak might never reach 2.
  ASSERT_EQ(gate.full.get_future().wait_for(20s), std::future_status::ready);
  gate.open.set_value();

  int ok = 0;
  for (auto& call : calls) {
    const auto status = call.get();
    EXPECT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    ok += status.ok() ? 1 : 0;
  }
  EXPECT_EQ(ok, kCallers);
  EXPECT_EQ(handler_->calls.load(), kCallers);
  // Equality checks both sides: both workers were used, and no call ran outside them.
  EXPECT_EQ(gate.most.load(), kWorkers);
}

TEST_F(GRPCServerTest, ACallBeyondAFullQueueIsRefusedAtOnce) {
  Gate gate;
  gate.expected = 1;
  handler_->handle = [&](const core::Context&, const ::customer::History&) { return gate.Pass(); };
  ASSERT_TRUE(Start(GRPCSettings{.Workers = 1, .MaxQueuedCalls = 1}).has_value());
  const auto channel = Plaintext();

  auto running = std::async(std::launch::async, [&] { return Insert(channel, 30s); });
  // The single worker must be held before the next two calls are sent, or one of them could be
  // taken up in its place.
  ASSERT_EQ(gate.full.get_future().wait_for(20s), std::future_status::ready);
  // One worker busy, room for one more: of the next two, the later one finds the queue full.
  auto first = std::async(std::launch::async, [&] { return Insert(channel, 30s, "u-2"); });
  auto second = std::async(std::launch::async, [&] { return Insert(channel, 30s, "u-3"); });
  std::vector<::grpc::Status> answered;
  // Either call may arrive last, so both are polled. While the gate is shut the queued one cannot
  // finish, so the first answer to come is the refusal.
  while (answered.empty()) {
    for (auto* call : {&first, &second}) {
      if (call->valid() && call->wait_for(10ms) == std::future_status::ready) {
        answered.push_back(call->get());
      }
    }
  }
  gate.open.set_value();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(answered[0].error_message(), HasSubstr("busy"));
  EXPECT_TRUE(running.get().ok());
  // `get` leaves a future invalid, so the one still valid belongs to the queued call, which
  // succeeds now that the gate is open.
  for (auto* call : {&first, &second}) {
    if (call->valid()) EXPECT_TRUE(call->get().ok());
  }
  // The running and the queued call; the refused one never reached the handler.
  EXPECT_EQ(handler_->calls.load(), 2);
  const auto refused = log_.Find("finished unary call with code ResourceExhausted");
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused.at("level"), "warn");
}

TEST_F(GRPCServerTest, ACallWhoseDeadlinePassesInTheQueueNeverReachesItsHandler) {
  Gate gate;
  gate.expected = 1;
  std::atomic<int> late_calls{0};
  handler_->handle = [&](const core::Context&, const ::customer::History& request) {
    if (request.userid() == "late") ++late_calls;
    return gate.Pass();
  };
  ASSERT_TRUE(Start(GRPCSettings{.Workers = 1, .MaxQueuedCalls = 8}).has_value());
  const auto channel = Plaintext();

  auto running = std::async(std::launch::async, [&] { return Insert(channel, 30s); });
  ASSERT_EQ(gate.full.get_future().wait_for(20s), std::future_status::ready);
  // The only worker is held in the gate, so the 300 ms run out while this call is still queued,
  // and the client is answered without waiting for the worker.
  const auto late = Insert(channel, 300ms, "late");
  EXPECT_EQ(late.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  gate.open.set_value();
  EXPECT_TRUE(running.get().ok());

  // The worker reaches the queued call only now, and answers it without its handler. The
  // call's own deadline or gRPC's cancellation of it, whichever comes first, ended it.
  const auto unserved = [this]() -> std::optional<boost::json::object> {
    for (const auto& entry : EntriesStartingWith(log_, "finished ")) {
      // The running call also leaves a "finished" entry, but a successful one has no "error"
      // field, so the field is looked up without assuming it is there.
      const auto* error = entry.if_contains("error");
      if (error && error->as_string().ends_with("while waiting for a handler")) return entry;
    }
    return std::nullopt;
  };
  (void)testing::WaitFor([&unserved] { return unserved().has_value(); }, 10s, 5ms);
  const auto entry = unserved();
  ASSERT_TRUE(entry.has_value());
  EXPECT_THAT(std::string(entry->at("grpc.code").as_string()),
              ::testing::AnyOf("DeadlineExceeded", "Canceled"));
  // Checked only after the entry has appeared, when the worker has dealt with the queued call; any
  // earlier a zero would prove nothing.
  EXPECT_EQ(late_calls.load(), 0);
}

// A host to listen on without TLS, whether plaintext is allowed explicitly, and whether `Listen`
// must then succeed.
struct PlaintextCase {
  std::string name;
  std::string host;
  bool allow;
  bool serves;
};

class GRPCPlaintextTest : public GRPCServerTest,
                          public ::testing::WithParamInterface<PlaintextCase> {};

TEST_P(GRPCPlaintextTest, PlaintextServesOnLoopbackOnlyUnlessAllowed) {
  const auto& c = GetParam();
  // Set up without `Start`, which would turn the empty host into 127.0.0.1. `Run` is not needed,
  // since only the answer of `Listen` is checked.
  auto created = NewGRPC(log_.Logger());
  ASSERT_TRUE(created.has_value());
  server_ = std::move(*created);
  server_->Register(ServedServices{handler_});
  const auto listening =
      server_->Listen(GRPCSettings{.Host = c.host, .Port = "0", .AllowPlaintext = c.allow});
  EXPECT_EQ(listening.has_value(), c.serves);
  if (!c.serves) {
    // The refusal must name both ways out: allowing plaintext, or configuring a certificate.
    EXPECT_THAT(listening.error().Text(), HasSubstr("GRPC_ALLOW_PLAINTEXT=true"));
    EXPECT_THAT(listening.error().Text(), HasSubstr("GRPC_TLS_CERT_FILE"));
    EXPECT_TRUE(log_.Find("GRPC Listen error").is_object());
    server_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, GRPCPlaintextTest,
    ::testing::Values(PlaintextCase{"IPv4Loopback", "127.0.0.1", false, true},
                      PlaintextCase{"OtherIPv4Loopback", "127.0.0.2", false, true},
                      PlaintextCase{"Localhost", "localhost", false, true},
                      PlaintextCase{"IPv6Loopback", "[::1]", false, true},
                      PlaintextCase{"AllInterfaces", "0.0.0.0", false, false},
                      PlaintextCase{"AllIPv6Interfaces", "[::]", false, false},
                      PlaintextCase{"EmptyHost", "", false, false},
                      PlaintextCase{"NamedHost", "customer.example.com", false, false},
                      PlaintextCase{"AllInterfacesAllowed", "0.0.0.0", true, true}),
    [](const auto& info) { return info.param.name; });

class GRPCTLSTest : public GRPCServerTest {
 protected:
  GRPCSettings TLSSettings() const {
    // Host and port stay empty for `Start` to fill in.
    return GRPCSettings{.TLSCertFile = files_.Path("server.pem"),
                        .TLSKeyFile = files_.Path("server.key"),
                        .TLSClientCAFile = files_.Path("ca.pem")};
  }

  // A TLS channel trusting the test CA, presenting `client` ("client", "rogue") or no
  // certificate when empty.
  std::shared_ptr<::grpc::Channel> TLS(const std::string& client) const {
    ::grpc::SslCredentialsOptions options;
    options.pem_root_certs = files_.Read("ca.pem");
    if (!client.empty()) {
      options.pem_private_key = files_.Read(client + ".key");
      options.pem_cert_chain = files_.Read(client + ".pem");
    }
    ::grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    return ::grpc::CreateCustomChannel(Target(), ::grpc::SslCredentials(options), args);
  }

  testing::TLSFiles files_;
};

TEST_F(GRPCTLSTest, AClientWithACertificateOfTheCAIsServed) {
  // TLS needs no permission to serve beyond loopback.
  auto settings = TLSSettings();
  // The host that the plaintext tests see refused when `AllowPlaintext` is not set, as it is not
  // set here.
  settings.Host = "0.0.0.0";
  ASSERT_TRUE(Start(settings).has_value());
  EXPECT_TRUE(Insert(TLS("client")).ok());
  EXPECT_EQ(handler_->calls.load(), 1);
  for (const auto& entry : log_.Entries()) {
    EXPECT_FALSE(entry.at("msg").as_string().starts_with("GRPC server serves plaintext"));
  }
}

struct RefusedClient {
  std::string name;
  std::string certificate;  // "" for none, "plaintext" for no TLS at all
};

class GRPCTLSRefusalTest : public GRPCTLSTest,
                           public ::testing::WithParamInterface<RefusedClient> {};

TEST_P(GRPCTLSRefusalTest, ClientsWithoutACertificateOfTheCAAreRefused) {
  ASSERT_TRUE(Start(TLSSettings()).has_value());
  const auto& c = GetParam();
  // An empty certificate name still gives a TLS channel, one that presents nothing; only
  // "plaintext" skips TLS.
  const auto channel = c.certificate == "plaintext" ? Plaintext() : TLS(c.certificate);
  const auto status = Insert(channel, 5s);
  EXPECT_FALSE(status.ok());
  // The connection is never established, so the client sees UNAVAILABLE and not a status from the
  // service; the handler's count must stay at zero.
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_EQ(handler_->calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, GRPCTLSRefusalTest,
                         ::testing::Values(RefusedClient{"Plaintext", "plaintext"},
                                           RefusedClient{"NoCertificate", ""},
                                           RefusedClient{"CertificateOfAnotherCA", "rogue"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GRPCTLSTest, IncompleteOrUnreadableTLSSettingsFailListen) {
  auto partial = TLSSettings();
  // Certificate and key alone are not enough: without a CA to check clients against, `Listen` must
  // refuse and not serve TLS to anyone who connects.
  partial.TLSClientCAFile.clear();
  auto started = Start(partial);
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Text(), HasSubstr("GRPC_TLS_CLIENT_CA_FILE"));
  server_.reset();

  auto missing = TLSSettings();
  // All three settings are given here, but one names a file that does not exist; the error has to
  // say which.
  missing.TLSKeyFile = files_.Path("no-such.key");
  started = Start(missing);
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Text(), HasSubstr("no-such.key"));
  EXPECT_TRUE(log_.Find("GRPC Listen error").is_object());
  server_.reset();
}

}  // namespace
}  // namespace customer::grpc
