#pragma once

#include <cstddef>

// Defaults of the servers' settings, in one place: the environment's defaults and the servers'
// own option records both read them, so a server built without a configuration (tools, tests)
// behaves as a configured one does.
namespace customer::core {

inline constexpr std::size_t kDefaultHTTPMaxConnections = 1024;
inline constexpr std::size_t kDefaultHTTPMaxConnectionsPerClient = 64;
inline constexpr std::size_t kDefaultHTTPHeaderTimeoutMS = 10'000;
// Members of one JSON object, and elements of one array, in a request body.
inline constexpr std::size_t kDefaultHTTPMaxJSONCount = 10'000;
inline constexpr std::size_t kDefaultGRPCWorkers = 16;
inline constexpr std::size_t kDefaultGRPCMaxQueuedCalls = 1024;

}  // namespace customer::core
