#pragma once

#include <string>

namespace jsonbatch::transport {

// What the process environment says about reaching servers. Read once by
// the owner of main and handed to the engine, so that tests can give their
// own.
struct NetworkEnvironment {
  std::string httpProxy;   // for http URLs; empty: none
  std::string httpsProxy;  // for https URLs; empty: none
  std::string noProxy;     // hosts reached directly, comma-separated
  std::string caFile;      // a bundle of trusted certificates; empty: none
  std::string caDir;       // a folder of them by hash; empty: none
};

// HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy (the
// upper-case name wins); SSL_CERT_FILE and SSL_CERT_DIR, each standing for
// its half of the system's trust store, which fills the half not named.
NetworkEnvironment networkEnvironmentFromProcess();

}  // namespace jsonbatch::transport
