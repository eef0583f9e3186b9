#include "transport/http_environment.h"

#include <cstdlib>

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
  environment.caFile = variable("SSL_CERT_FILE");
  environment.caDir = variable("SSL_CERT_DIR");
  return environment;
}

}  // namespace jsonbatch::transport
