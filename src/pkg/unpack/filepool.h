// Regular files written on a small pool of threads while the reading thread
// goes on decoding. The reading thread keeps every decision that has an
// order (containment, existence, directories, links, times): before it
// touches a path that a scheduled file may not have reached yet, settle()
// waits for the files in flight. Failures read as if every file had been
// written in archive order: the earliest one is reported.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/workers.h"
#include "pkg/unpack/place.h"

namespace pkg::unpack::detail {

class FilePool {
 public:
  // Files up to this size are read whole and handed to a writer (a few
  // at a time); larger ones are passed to their writer in bounded chunks.
  static constexpr int64_t kSmallFile = 1 << 20;

  // threads <= 1: every file is written at once, on the caller's thread.
  explicit FilePool(size_t threads);
  // Writes what is gathered and waits for the writers.
  ~FilePool();
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  bool threaded() const { return pool_.threads() > 0; }

  // Waits for the files in flight when path, or a directory on its way,
  // is one of them. An error is an earlier file's failure: report it.
  base::Status settle(const std::string& path);

  // Writes size bytes of data as writeRegularFile does. A failure of the
  // data itself is returned at once, after any failure of an earlier file.
  // exclusive: the writer makes the existence test (see writeRegularFile).
  base::Status write(const std::string& path, mode_t perm, base::Reader& data, int64_t size, HoleSource* holes,
                     const ModTime& mtime, bool exclusive);

  // The same for data a writer may read on its own thread (bytes: the memory
  // it holds meanwhile).
  base::Status write(const std::string& path, mode_t perm, std::unique_ptr<base::Reader> data, size_t bytes,
                     const ModTime& mtime, bool exclusive);

  // Some file failed already: nothing scheduled from now on would be written.
  bool failed() const { return pool_.failed(); }

  // Waits for every file; the earliest failure.
  base::Status finish();

  // After a failure of the caller's own at the current entry: the earliest
  // failure of a file before it, if any, else own.
  base::Error firstOf(const base::Error& own);

 private:
  struct File {
    std::string path;
    mode_t perm;
    std::unique_ptr<char[]> data;
    size_t size;
    ModTime mtime;
    bool exclusive;
  };
  // Hands the batch gathered so far to a writer.
  void flush();
  // A large file: a writer writes it while this thread reads on.
  base::Status stream(const std::string& path, mode_t perm, base::Reader& data, const ModTime& mtime,
                      bool exclusive);

  // Looked up by the prefixes of a path without copying them.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  base::Workers pool_;
  // Files handed over since the writers were last waited for; bounded.
  std::unordered_set<std::string, PathHash, std::equal_to<>> scheduled_;
  // Small files go to the writers a few at a time: one hand-over (and one
  // wake-up) per batch rather than per file.
  std::vector<File> batch_;
  size_t batchBytes_ = 0;
};

// Writer threads for one unpacking: the CPUs this process may use, at most
// a few (creating files in one tree stops scaling beyond that), or exactly
// `requested` when it is not 0.
size_t writerThreads(size_t requested);

}  // namespace pkg::unpack::detail
