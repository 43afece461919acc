// The package's compression: the tar stream cut into independent zstd
// frames of kFrameContent bytes of tar, each declaring its size and carrying its
// checksum, so that pkg decodes them on several threads at once; any zstd
// reader still reads the file as one stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"

namespace pkg::mkpkg {

inline constexpr size_t kFrameContent = 2u << 20;
// libzstd's default level, the one the archive writer's filter used.
inline constexpr int kZstdLevel = 3;

class ZstdFrameWriter {
 public:
  // Writes to fd (named path in errors), compressing on up to `threads`
  // threads; the bytes do not depend on the count.
  ZstdFrameWriter(int fd, std::string path, size_t threads);
  ~ZstdFrameWriter();
  ZstdFrameWriter(const ZstdFrameWriter&) = delete;
  ZstdFrameWriter& operator=(const ZstdFrameWriter&) = delete;

  base::Status write(const char* data, size_t n);
  // Compresses and writes what is left; nothing may be written after it.
  base::Status finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pkg::mkpkg
