#include "transport/http_environment.h"

#include <cstdlib>

#include "platform/system.h"

namespace jsonbatch::transport {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string eitherVariable(const char* upper, const char* lower) {
  std::string value = variable(upper);
  return value.empty() ? variable(lower) : value;
}

}  // namespace

NetworkEnvironment networkEnvironmentFromProcess() {
  NetworkEnvironment environment;
  environment.httpProxy = eitherVariable("HTTP_PROXY", "http_proxy");
  environment.httpsProxy = eitherVariable("HTTPS_PROXY", "https_proxy");
  environment.noProxy = eitherVariable("NO_PROXY", "no_proxy");
  // The system's store is named to libcurl rather than left to its default,
  // which is where the machine that built it keeps certificates: right for
  // Debian's own libcurl, wrong on other systems for one linked in.
  const platform::TrustStore system = platform::systemTrustStore();
  environment.caFile = variable("SSL_CERT_FILE");
  if (environment.caFile.empty()) environment.caFile = system.file.string();
  environment.caDir = variable("SSL_CERT_DIR");
  if (environment.caDir.empty()) environment.caDir = system.folder.string();
  return environment;
}

}  // namespace jsonbatch::transport
