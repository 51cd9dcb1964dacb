#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/mongo.h"
#include "support/child_process.h"
#include "support/sandbox_peers.h"
#include "support/token_signer.h"

namespace customer::testing {

struct Answer {
  int status = 0;
  boost::json::value body;
  std::string raw;
  std::map<std::string, std::string> headers;  // names in lower case
};

// The service started as a child process against the test database and broker, with a
// database of its own and the sandbox peers standing in for the auth and verification
// services. The auth service knows "user-00" .. "user-<users-1>" and "manager".
class ServiceStack {
 public:
  struct Options {
    int users = 20;
    // Runs on the fresh database before the service starts (to leave data from an older
    // version behind, for instance).
    std::function<void(const storage::Database&)> prepare;
    // Extra environment of the service.
    std::map<std::string, std::string> env;
    // Seed sections of the money peers ("catalogue", "currency", "discount"), which the stack
    // always serves; a section left out is served empty.
    boost::json::object money_seed;
    // Service processes on the same database, broker topic and peers, each on ports of its
    // own, as instances behind a load balancer are.
    int instances = 1;
  };

  ServiceStack() : ServiceStack(Options{}) {}
  explicit ServiceStack(int users) : ServiceStack(Options{.users = users}) {}
  explicit ServiceStack(Options options);
  ~ServiceStack();
  ServiceStack(const ServiceStack&) = delete;
  ServiceStack& operator=(const ServiceStack&) = delete;

  // A token of the stack's issuer for the user; with `manager` it carries the manager role.
  [[nodiscard]] std::string Token(const std::string& user_id, bool manager = false) const;

  // One request on a fresh connection. `token` empty sends no Authorization header.
  [[nodiscard]] Answer Call(std::string_view method, std::string_view target,
                            const std::string& token = {},
                            std::optional<std::string> body = std::nullopt) const;
  // The same with extra request headers.
  [[nodiscard]] Answer Call(std::string_view method, std::string_view target,
                            const std::string& token, std::optional<std::string> body,
                            const std::map<std::string, std::string>& headers) const;

  // The same on instance `instance` (0 is the one Call uses).
  [[nodiscard]] Answer CallOn(int instance, std::string_view method, std::string_view target,
                              const std::string& token = {},
                              std::optional<std::string> body = std::nullopt) const;
  [[nodiscard]] int Instances() const { return static_cast<int>(instances_.size()); }

  [[nodiscard]] std::string Stderr() const {
    return instances_[0].earlier_stderr + instances_[0].service->Stderr();
  }
  [[nodiscard]] pid_t Pid() const { return instances_[0].service->Pid(); }
  [[nodiscard]] int Port() const { return instances_[0].http_port; }
  // The operator listener's port (a free one the stack picks; ADMIN_PORT in `env` overrides).
  [[nodiscard]] int AdminPort() const { return instances_[0].admin_port; }
  // GET of `target` on the operator listener, on a fresh connection.
  [[nodiscard]] Answer Admin(std::string_view target) const;
  // Waits until no instance has a background write (a history record after a purchase or a
  // payment) started and not yet ended, as its metrics report; false at the timeout. Every
  // answered request has started its writes before answering, so once this holds for the
  // answers a test has read, nothing more of theirs arrives.
  [[nodiscard]] bool WaitForBackgroundWrites(std::chrono::milliseconds timeout) const;
  // The service's gRPC address ("127.0.0.1:<port>"), which is also the callback address the
  // payment gateway stand-in is given through the payment links.
  [[nodiscard]] std::string GRPCTarget(int instance = 0) const;
  // What a stand-in peer ("catalogue", "currency", "discount", "payment") received, oldest
  // first.
  [[nodiscard]] boost::json::array Received(const std::string& peer) const;
  // Has the gateway stand-in report the payment it opened as number `index` (the latest when
  // negative) as "success" or "failure"; gives the stand-in's account of the delivery.
  [[nodiscard]] boost::json::object ReportPayment(const std::string& outcome, int index = -1) const;
  // Sends SIGTERM to every instance and waits for them to end; true when they ended in time.
  bool Stop(std::chrono::seconds timeout);
  // The same, giving the exit status (negative: the signal that ended it), or nothing when
  // the process was still running at the timeout.
  std::optional<int> Terminate(std::chrono::seconds timeout);
  // Ends instance `instance` at once with SIGKILL when it still runs, as a crash does.
  void Kill(int instance = 0);
  // Waits for instance `instance` to end by itself (a fault point); its exit status.
  std::optional<int> WaitExit(int instance, std::chrono::milliseconds timeout);
  // Starts instance `instance` again, on its ports and database, after killing it if it still
  // runs; `env` changes its environment (an empty value removes a variable). Waits until it
  // serves.
  void Restart(int instance, const std::map<std::string, std::string>& env = {});
  // The service's database, through the test process's own connection.
  [[nodiscard]] storage::Database Database() const;

 private:
  std::shared_ptr<const RSAKeyPair> key_;
  SandboxPeers peers_;
  struct Instance {
    int http_port;
    int grpc_port;
    int admin_port;
    std::unique_ptr<ChildProcess> service;
    std::map<std::string, std::string> env;
    // What the instance's earlier processes wrote on standard error.
    std::string earlier_stderr;
  };
  std::string database_name_;
  std::vector<Instance> instances_;
  bool stopped_ = false;
};

// One request to 127.0.0.1:`port` on a fresh connection; throws when nothing listens there.
[[nodiscard]] Answer CallPort(int port, std::string_view method, std::string_view target,
                              const std::string& token, std::optional<std::string> body,
                              const std::map<std::string, std::string>& headers);

// Fails the running test unless the answer is one its operation documents in the API
// document, status and body, so a client generated from the document can read it; a path or
// method the document does not name has no operation to hold the answer against. Every
// answer of ServiceStack::Call and CallOn is checked so.
void ExpectDocumented(std::string_view method, std::string_view target, int status,
                      std::string_view raw);

// Names the cases of a suite run on 1 or 2 instances: "OneInstance", "TwoInstances".
[[nodiscard]] std::string InstancesName(const ::testing::TestParamInfo<int>& info);

// The controllers' error body.
[[nodiscard]] boost::json::value ErrorBody(int status, std::string_view message);
// The "message" of an answer's body, or empty.
[[nodiscard]] std::string MessageOf(const Answer& answer);

}  // namespace customer::testing
