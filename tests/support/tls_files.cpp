/*
 * Builds a folder of throwaway keys and certificates by running a generated shell script, and
 * removes the folder with the object. The constructor does all the work, so the files exist once
 * it returns.
 */
#include "support/tls_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_env.h"

namespace customer::testing {

TLSFiles::TLSFiles() : dir_(std::filesystem::temp_directory_path() / UniqueName("grpc_tls")) {
  std::filesystem::create_directories(dir_);
  // With set -e the first failing command ends the script with a non-zero status, which the
  // constructor turns into an exception. The rogue certificate has the same subject as the client
  // one, so only the signing CA tells them apart.
  const std::string script = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key; key other-ca.key; key server.key; key client.key; key rogue.key
openssl req -x509 -new -key ca.key -out ca.pem -days 1 -subj /CN=test-ca
openssl req -x509 -new -key other-ca.key -out other-ca.pem -days 1 -subj /CN=other-ca
openssl req -new -key server.key -out server.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile server.ext -out server.pem 2>/dev/null
openssl req -new -key client.key -out client.csr -subj /CN=test-gateway
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out client.pem 2>/dev/null
openssl req -new -key rogue.key -out rogue.csr -subj /CN=test-gateway
openssl x509 -req -in rogue.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -days 1 -out rogue.pem 2>/dev/null
)";
  std::ofstream(dir_ / "make.sh") << script;
  const std::string command = "cd '" + dir_.string() + "' && sh make.sh";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

TLSFiles::~TLSFiles() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TLSFiles::Path(const std::string& name) const { return (dir_ / name).string(); }

std::string TLSFiles::Read(const std::string& name) const {
  // A name that cannot be opened gives an empty string, not an error.
  std::ifstream in(dir_ / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace customer::testing
