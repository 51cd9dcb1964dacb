#pragma once

#include <filesystem>
#include <string>

namespace customer::testing {

// Certificates made for one test by the openssl command line tool, in a folder removed
// afterwards (no key is ever kept): a CA ("ca.pem"), a server certificate it signed for
// localhost and 127.0.0.1 ("server.pem", "server.key"), a client certificate it signed
// ("client.pem", "client.key"), and a client certificate signed by another CA ("rogue.pem",
// "rogue.key").
class TLSFiles {
 public:
  TLSFiles();
  ~TLSFiles();
  TLSFiles(const TLSFiles&) = delete;
  TLSFiles& operator=(const TLSFiles&) = delete;

  [[nodiscard]] std::string Path(const std::string& name) const;
  [[nodiscard]] std::string Read(const std::string& name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace customer::testing
