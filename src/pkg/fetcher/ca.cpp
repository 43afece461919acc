/*
 * Picks the place to load CA certificates from: the environment's choice, else the first listed
 * bundle that is a regular file, else the directory if it holds a hash-named entry. Only names and
 * file types are checked here; no certificate is read.
 */
#include "pkg/fetcher/ca.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>

namespace pkg::fetcher {

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file counts.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// OpenSSL looks a directory up only by subject hash: "1a2b3c4d.0" (a
// revocation list, "1a2b3c4d.r0", is no certificate).
bool isHashedName(const char* name) {
  int i = 0;
  for (; i < 8; ++i) {
    // A name shorter than eight characters stops here at its terminating NUL, so nothing past its
    // end is read.
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  if (name[i++] != '.') return false;
  if (name[i] == '\0') return false;
  for (; name[i] != '\0'; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool holdsHashedNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  while (const dirent* e = readdir(d.get())) {
    if (isHashedName(e->d_name)) return true;
  }
  return false;
}

}  // namespace

const CaPlaces& usualCaPlaces() {
  static const CaPlaces places{
      {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"},
      "/etc/ssl/certs/"};
  return places;
}

base::Result<CaRoots> findCaRoots(const std::function<std::string(const std::string&)>& env,
                                  const CaPlaces& places) {
  CaRoots roots{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")};
  // One variable set is enough to skip the usual places; both values are returned as given,
  // without checking that they exist.
  if (!roots.file.empty() || !roots.dir.empty()) return roots;
  for (const auto& f : places.files) {
    if (isRegularFile(f)) return CaRoots{f, ""};
  }
  if (!places.dir.empty() && holdsHashedNames(places.dir)) return CaRoots{"", places.dir};
  std::string where;
  // Files "a" and "b" with directory "c" read "a, b or c".
  for (size_t i = 0; i < places.files.size(); ++i) {
    where += (i == 0 ? "" : ", ") + places.files[i];
  }
  if (!places.dir.empty()) where += (where.empty() ? "" : " or ") + places.dir;
  return base::Error("no CA certificates found in " + where + " (set SSL_CERT_FILE or SSL_CERT_DIR)");
}

}  // namespace pkg::fetcher
