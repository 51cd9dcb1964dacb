// Load on one of the service's gRPC methods: N callers share one channel and call back to
// back for a bounded time; prints one JSON object with the rate and the latency percentiles of
// the calls that ended in the measured window.
//
//   grpc-load --addr HOST:PORT --method insert-history|on-success --users ID[,ID...]
//             [--callers N] [--duration SECONDS] [--warmup SECONDS] [--deadline-ms N]
//             [--payment-prefix TEXT] [--amount N] [--pid PID]
//
// Every OnSuccess carries a payment id of its own ("<prefix>-<caller>-<n>"), so each call is
// a real credit and never a repeated delivery. Calls go to the users in turn, and no two
// callers share a user while there are at least as many users as callers: concurrent credits
// of one wallet would mostly measure its retries. With --pid the service's CPU time over the
// measured window (utime + stime of /proc/PID/stat) is part of the result. Calls the server
// refuses for its bound on waiting calls (RESOURCE_EXHAUSTED) are counted apart ("refused")
// and followed by a pause of 1 ms; any other failure counts as an error and makes the exit
// status 3.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/helpers.h"
#include "callback/service.grpc.pb.h"
#include "customer/service.grpc.pb.h"

namespace {

using bench_common::Percentile;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: grpc-load --addr HOST:PORT --method insert-history|on-success --users ID[,ID...]\n"
    "                 [--callers N] [--duration SECONDS] [--warmup SECONDS] [--deadline-ms N]\n"
    "                 [--payment-prefix TEXT] [--amount N] [--pid PID]\n"
    "  --callers      concurrent callers on one channel (default 1, at most 1024)\n"
    "  --duration     measured seconds (default 5, at most 600)\n"
    "  --warmup       seconds of calls before the measured window (default 1, at most 60)\n"
    "  --deadline-ms  deadline of each call (default 5000)\n"
    "  --payment-prefix  start of every payment id (default: time and pid of this run)\n"
    "  --amount       minor units credited by each OnSuccess, in RUB (default 100)\n"
    "  --pid          the service's pid: adds its CPU time over the measured window\n";

[[noreturn]] void Usage(const std::string& message) {
  std::cerr << "grpc-load: " << message << "\n" << kUsage;
  std::exit(2);
}

std::int64_t Integer(const std::map<std::string, std::string>& args, const std::string& name,
                     std::int64_t low, std::int64_t high) {
  const auto value = bench_common::WholeNumber(args.at(name), low, high);
  if (!value) {
    Usage(name + " must be a whole number from " + std::to_string(low) + " to " +
          std::to_string(high));
  }
  return *value;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// utime + stime of a process in microseconds; the command name in field 2 may hold spaces, so
// the fields are counted from its closing parenthesis.
std::optional<std::int64_t> CPUMicros(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::stringstream rest(line.substr(close + 2));
  std::string field;
  std::int64_t utime = 0, stime = 0;
  // After the parenthesis come field 3 (state) onwards; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && rest >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  return (utime + stime) * 1'000'000 / sysconf(_SC_CLK_TCK);
}

struct Caller {
  std::vector<double> micros;  // calls completed inside the measured window
  std::int64_t refused = 0;    // RESOURCE_EXHAUSTED: the server's bound on waiting calls
  std::int64_t errors = 0;     // every other failure
  std::string first_error;
};

// A caller refused for the server's bound waits this long before its next call, as a client
// that backs off would, instead of turning the run into a loop of refusals.
constexpr auto kRefusedPause = std::chrono::milliseconds(1);

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{
      {"--addr", ""},      {"--method", ""},  {"--users", ""},           {"--callers", "1"},
      {"--duration", "5"}, {"--warmup", "1"}, {"--deadline-ms", "5000"}, {"--payment-prefix", ""},
      {"--amount", "100"}, {"--pid", ""}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (!args.contains(arg)) Usage("unknown option " + arg);
    if (i + 1 >= argc) Usage(arg + " needs a value");
    args[arg] = argv[++i];
  }
  const std::string method = args["--method"];
  if (args["--addr"].empty()) Usage("--addr is required");
  if (method != "insert-history" && method != "on-success") {
    Usage("--method must be insert-history or on-success");
  }
  const auto users = Split(args["--users"], ',');
  if (users.empty()) Usage("--users is required");
  const auto callers = static_cast<int>(Integer(args, "--callers", 1, 1024));
  const auto duration = std::chrono::seconds(Integer(args, "--duration", 1, 600));
  const auto warmup = std::chrono::seconds(Integer(args, "--warmup", 0, 60));
  const auto deadline = std::chrono::milliseconds(Integer(args, "--deadline-ms", 1, 60'000));
  const auto amount = Integer(args, "--amount", 1, 1'000'000'000);
  const std::string pid = args["--pid"];
  if (!pid.empty()) (void)Integer(args, "--pid", 1, 1 << 30);
  std::string prefix = args["--payment-prefix"];
  if (prefix.empty()) {
    prefix = "bench-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(getpid());
  }

  // One channel for every caller, connected before the clock starts.
  auto channel = ::grpc::CreateChannel(args["--addr"], ::grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::cerr << "grpc-load: cannot connect to " << args["--addr"] << "\n";
    return 1;
  }
  auto history_stub = ::customer::CustomerService::NewStub(channel);
  auto callback_stub = ::payment_callback::PaymentCallbackService::NewStub(channel);

  const auto start = Clock::now();
  const auto window_start = start + warmup;
  const auto window_end = window_start + duration;
  std::vector<Caller> results(static_cast<std::size_t>(callers));
  // The service's CPU is read at the edges of the window, whatever the callers are doing then.
  std::optional<std::int64_t> cpu_before, cpu_after;
  std::thread clock_reader;
  if (!pid.empty()) {
    clock_reader = std::thread([&] {
      std::this_thread::sleep_until(window_start);
      cpu_before = CPUMicros(pid);
      std::this_thread::sleep_until(window_end);
      cpu_after = CPUMicros(pid);
    });
  }

  auto call = [&](int caller, std::int64_t n) {
    const auto& user = users[static_cast<std::size_t>((caller + n * callers) %
                                                      static_cast<std::int64_t>(users.size()))];
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    ::google::protobuf::Empty reply;
    if (method == "insert-history") {
      ::customer::History request;
      request.set_userid(user);
      request.set_key("bench");
      request.set_comment("load");
      request.set_rawdetails("100RUB");
      return history_stub->InsertHistory(&ctx, request, &reply);
    }
    ::payment_callback::Event request;
    request.set_key("payment.succeeded");
    request.set_message("paid");
    auto* payment = request.mutable_payment();
    payment->set_id(prefix + "-" + std::to_string(caller) + "-" + std::to_string(n));
    payment->set_paymentid(payment->id());
    payment->set_userid(user);
    payment->set_amount(amount);
    payment->set_currency("RUB");
    payment->set_type("bankCard");
    payment->set_status("succeeded");
    payment->set_completed(true);
    return callback_stub->OnSuccess(&ctx, request, &reply);
  };

  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&, caller] {
      auto& mine = results[static_cast<std::size_t>(caller)];
      for (std::int64_t n = 0;; ++n) {
        const auto sent = Clock::now();
        if (sent >= window_end) break;
        const auto status = call(caller, n);
        const auto done = Clock::now();
        if (status.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
          if (done >= window_start && done <= window_end) ++mine.refused;
          std::this_thread::sleep_for(kRefusedPause);
          continue;
        }
        if (!status.ok()) {
          if (mine.errors++ == 0) {
            mine.first_error = std::to_string(status.error_code()) + " " + status.error_message();
          }
          continue;
        }
        // Like the CPU time, a call counts when it ends inside the window.
        if (done >= window_start && done <= window_end) {
          mine.micros.push_back(std::chrono::duration<double, std::micro>(done - sent).count());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (clock_reader.joinable()) clock_reader.join();

  std::vector<double> all;
  std::int64_t errors = 0, refused = 0;
  std::string first_error;
  for (const auto& caller : results) {
    all.insert(all.end(), caller.micros.begin(), caller.micros.end());
    errors += caller.errors;
    refused += caller.refused;
    if (first_error.empty()) first_error = caller.first_error;
  }
  std::sort(all.begin(), all.end());
  const double seconds = std::chrono::duration<double>(duration).count();
  std::string json =
      "{\"method\":\"" + method + "\",\"callers\":" + std::to_string(callers) +
      ",\"calls\":" + std::to_string(all.size()) + ",\"errors\":" + std::to_string(errors) +
      ",\"refused\":" + std::to_string(refused) + ",\"seconds\":" + std::to_string(seconds) +
      ",\"rps\":" + std::to_string(static_cast<double>(all.size()) / seconds) +
      ",\"p50_us\":" + std::to_string(Percentile(all, 0.50)) +
      ",\"p99_us\":" + std::to_string(Percentile(all, 0.99));
  if (cpu_before && cpu_after) {
    json += ",\"service_cpu_us\":" + std::to_string(*cpu_after - *cpu_before);
  }
  if (!first_error.empty()) {
    std::string escaped;
    for (char c : first_error) {
      if (c == '"' || c == '\\') escaped += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
    }
    json += ",\"first_error\":\"" + escaped + "\"";
  }
  std::cout << json << "}\n";
  return errors == 0 ? 0 : 3;
}
