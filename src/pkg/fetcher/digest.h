// A running SHA-256 digest (OpenSSL EVP, which uses the CPU's SHA
// instructions where there are any).
#pragma once

#include <cstddef>
#include <string>

#include <openssl/evp.h>

namespace pkg::fetcher {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, size_t n);
  // The digest as 64 lower-case hexadecimal digits; call once, at the end.
  std::string hexDigest();

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace pkg::fetcher
