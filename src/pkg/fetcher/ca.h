// The roots a TLS peer is verified against. A static pkg cannot know the
// layout of the system it runs on, so it looks where the common
// distributions keep their bundle.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pkg::fetcher {

struct CaRoots {
  std::string file;  // a PEM bundle, "" for none
  std::string dir;   // a directory of hashed certificates, "" for none
};

struct CaPlaces {
  std::vector<std::string> files;  // tried in order, the first regular file wins
  std::string dir;                 // then this directory, if it holds hashed names
};

// /etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt,
// /etc/ssl/cert.pem, then /etc/ssl/certs/.
const CaPlaces& usualCaPlaces();

// SSL_CERT_FILE and SSL_CERT_DIR (read through env) decide alone when
// either is set; otherwise the first of places found. None found is an
// error that names the places and the two variables.
base::Result<CaRoots> findCaRoots(const std::function<std::string(const std::string&)>& env,
                                  const CaPlaces& places = usualCaPlaces());

}  // namespace pkg::fetcher
