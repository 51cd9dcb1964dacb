#pragma once

#include <string>

namespace customer::storage {

// Where and as whom the service reaches its MongoDB database.
struct Configuration {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Auth;
  std::string DatabaseName;
};

}  // namespace customer::storage
