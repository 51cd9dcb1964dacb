/*
 * Starts the sandbox-peers program as a child process and finds out where each peer listens. The
 * constructor waits for the "ready" line and then reads the announced URLs from standard output
 * once, so they have to be printed before it. BaseURL answers from that map, and the destructor
 * ends the child with SIGTERM.
 */
#include "support/sandbox_peers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <stdexcept>

#include "support/test_env.h"

namespace customer::testing {

std::filesystem::path SandboxPeers::Binary() {
  // The tool is built beside the service, in its own subdirectory of the build tree.
  return std::filesystem::path(CUSTOMER_SERVICE_BINARY).parent_path() / "tools" / "sandbox-peers" /
         "sandbox-peers";
}

SandboxPeers::SandboxPeers(const std::filesystem::path& seed,
                           const std::vector<std::string>& peers) {
  const auto binary = Binary();
  if (!std::filesystem::exists(binary)) {
    ADD_FAILURE() << binary << " is missing: build the sandbox-peers target";
    throw std::runtime_error("sandbox-peers is not built");
  }
  // The path is made absolute because the program is given a working directory of its own.
  std::vector<std::string> args = {"--seed", std::filesystem::absolute(seed).string()};
  for (const auto& peer : peers) {
    // Port 0 asks for a free port: "auth" becomes "--auth-port 0".
    args.push_back("--" + peer + "-port");
    args.push_back("0");
  }
  const auto workdir = std::filesystem::temp_directory_path() / UniqueName("sandbox_peers");
  process_ = std::make_unique<ChildProcess>(binary.string(), args,
                                            std::map<std::string, std::string>{}, workdir);
  if (!process_->WaitForOutput("ready\n", std::chrono::seconds(20))) {
    ADD_FAILURE() << "sandbox-peers did not come up; stderr: " << process_->Stderr();
    throw std::runtime_error("sandbox-peers did not come up");
  }
  std::istringstream lines(process_->Stdout());
  std::string word, peer, url;
  while (lines >> word) {
    if (word == "listening" && lines >> peer >> url) urls_[peer] = url;
  }
}

SandboxPeers::~SandboxPeers() {
  if (process_) {
    process_->Signal(SIGTERM);
    (void)process_->WaitExit(std::chrono::seconds(10));
  }
}

// Throws for a peer that was not announced, so a wrong name does not turn into an empty URL.
std::string SandboxPeers::BaseURL(const std::string& peer) const {
  const auto found = urls_.find(peer);
  if (found == urls_.end()) throw std::runtime_error("sandbox-peers does not serve " + peer);
  return found->second;
}

}  // namespace customer::testing
