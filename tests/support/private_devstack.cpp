/*
 * Runs the devstack scripts on a fresh temporary state directory and learns the stack's addresses
 * from the env file found there after the start. The constructor makes the directory, starts the
 * servers and reads the two addresses; Stop and Start then act on one server in that same
 * directory, and the destructor stops the stack before deleting it. Export changes the environment
 * of the whole process, so it has to come before a helper reads those variables.
 */
#include "support/private_devstack.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace customer::testing {
namespace {

const std::filesystem::path kDevstack =
    std::filesystem::path(CUSTOMER_SOURCE_DIR) / "tools/devstack";

// A backend that keeps its data over a restart in place: the H2 test server, unless the run
// asks for the real-index server (CUSTOMER_TEST_MONGO_BACKEND=ferretdb).
std::string PersistentBackend() {
  const char* chosen = std::getenv("CUSTOMER_TEST_MONGO_BACKEND");
  const std::string backend = chosen == nullptr ? "" : chosen;
  if (backend == "ferretdb") return backend;
  // "memory" is accepted but still gives "h2", so a run set up for the memory backend keeps its
  // data over a restart here.
  if (backend.empty() || backend == "memory" || backend == "h2") return "h2";
  throw std::runtime_error("CUSTOMER_TEST_MONGO_BACKEND must be memory, h2 or ferretdb, not \"" +
                           backend + "\"");
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PrivateDevstack::PrivateDevstack() {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "customer-fault-stack.XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so the string holds the real path only after this
  // call.
  if (::mkdtemp(dir_template.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  state_dir_ = dir_template;
  Run("start.sh", "--mongo-backend " + PersistentBackend());
  std::ifstream env(state_dir_ / "env");
  for (std::string line; std::getline(env, line);) {
    // The split is at the first '=', so a value may hold more of them; a line without one is
    // skipped.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto name = line.substr(0, eq);
    const auto value = line.substr(eq + 1);
    if (name == "DEVSTACK_MONGO_PORT") mongo_port_ = value;
    if (name == "DEVSTACK_KAFKA_BROKERS") kafka_brokers_ = value;
  }
  if (mongo_port_.empty() || kafka_brokers_.empty()) {
    throw std::runtime_error("the private stack wrote no addresses to " +
                             (state_dir_ / "env").string());
  }
}

PrivateDevstack::~PrivateDevstack() {
  try {
    Run("stop.sh", "");
  } catch (const std::exception&) {
    // Nothing more to do on the way out; stop.sh has said why.
  }
  std::error_code ignored;
  std::filesystem::remove_all(state_dir_, ignored);
}

void PrivateDevstack::Stop(const std::string& server) const { Run("stop.sh", "--only " + server); }

void PrivateDevstack::Start(const std::string& server) const {
  // The addresses are read only in the constructor, so a server has to come back on its old port
  // for them to stay true.
  Run("start.sh", "--mongo-backend " + PersistentBackend() + " --same-ports --only " + server);
}

void PrivateDevstack::Export() const {
  ::setenv("CUSTOMER_TEST_MONGO_HOST", "127.0.0.1", 1);
  ::setenv("CUSTOMER_TEST_MONGO_PORT", mongo_port_.c_str(), 1);
  ::setenv("CUSTOMER_TEST_KAFKA_BROKERS", kafka_brokers_.c_str(), 1);
}

void PrivateDevstack::Run(const std::string& script, const std::string& arguments) const {
  // The paths are quoted for the shell, while `arguments` goes in bare so that the shell splits it
  // into words.
  const auto command =
      fmt::format("{} --state-dir {} {} >&2", Quoted((kDevstack / script).string()),
                  Quoted(state_dir_.string()), arguments);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace customer::testing
