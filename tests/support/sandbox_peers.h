#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace customer::testing {

// The sandbox-peers program started for a test on free ports, stopped when this goes away.
// A binary that is missing or a peer that does not come up fails the test loudly.
class SandboxPeers {
 public:
  // `peers` are the names of the peers to serve ("auth", "verification").
  SandboxPeers(const std::filesystem::path& seed, const std::vector<std::string>& peers);
  ~SandboxPeers();
  SandboxPeers(const SandboxPeers&) = delete;
  SandboxPeers& operator=(const SandboxPeers&) = delete;

  // The base URL a peer was announced with, e.g. "http://127.0.0.1:41234/user".
  [[nodiscard]] std::string BaseURL(const std::string& peer) const;

  // Where the build put the program.
  static std::filesystem::path Binary();

 private:
  std::unique_ptr<ChildProcess> process_;
  std::map<std::string, std::string> urls_;
};

}  // namespace customer::testing
