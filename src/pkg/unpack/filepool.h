// Regular files written on a small pool of threads while the reading thread
// goes on decoding. The reading thread keeps every decision that has an
// order (containment, existence, directories, links, times): before it
// touches a path that a scheduled file may not have reached yet, settle()
// waits for the files in flight. Failures read as if every file had been
// written in archive order: the earliest one is reported.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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

  // Waits for the files in flight when path, or (with prefixes) a
  // directory on its way, is one of them. An error is an earlier file's
  // failure: report it.
  base::Status settle(std::string_view path, bool prefixes = true);

  // Writes size bytes of data as writeRegularFile does. A failure of the
  // data itself is returned at once, after any failure of an earlier file.
  // exclusive: the writer makes the existence test (see writeRegularFile).
  base::Status write(std::string path, mode_t perm, base::Reader& data, int64_t size, HoleSource* holes,
                     const ModTime& mtime, bool exclusive);

  // The same for data a writer opens and reads on its own thread (bytes: the
  // memory it holds meanwhile); a failure to open it is the file's failure,
  // before anything is created.
  base::Status write(std::string path, mode_t perm, DataOpener open, size_t bytes, const ModTime& mtime,
                     bool exclusive);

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
    const char* data;  // in the batch's buffer
    size_t size;
    ModTime mtime;
    bool exclusive;
  };
  // The batches' data buffers (kSmallFile each), given back by the writers
  // once written and used again: no allocation, and no fresh pages to
  // fault in, per file.
  class Buffers {
   public:
    std::unique_ptr<char[]> take();
    void give(std::unique_ptr<char[]> b);

   private:
    std::mutex mu_;
    std::vector<std::unique_ptr<char[]>> spare_;
  };
  // Hands the batch gathered so far to a writer.
  void flush();
  // A large file: a writer writes it while this thread reads on.
  base::Status stream(const std::string& path, mode_t perm, base::Reader& data, const ModTime& mtime,
                      bool exclusive);

  // The paths in flight, by their hashes: nothing allocated per file, and
  // a collision only makes a wait that was not needed.
  class Scheduled {
   public:
    Scheduled();
    void insert(std::string_view path);
    bool has(std::string_view path) const;
    bool empty() const { return used_.empty(); }
    size_t size() const { return used_.size(); }
    void clear();

   private:
    static uint64_t keyOf(std::string_view path);
    std::vector<uint64_t> slots_;  // open addressing, 0 free
    std::vector<uint32_t> used_;   // the slots taken, to clear them alone
  };

  // Whether a file's mode comes whole from its creation depends on it.
  const mode_t umask_;
  // Before the pool: its writers give buffers back until they end.
  Buffers buffers_;
  base::Workers pool_;
  // Files handed over since the writers were last waited for; bounded.
  Scheduled scheduled_;
  // Small files go to the writers a few at a time: one hand-over (and one
  // wake-up) per batch rather than per file.
  std::vector<File> batch_;
  std::unique_ptr<char[]> batchBuf_;  // the batch's data, batchUsed_ bytes of it so far
  size_t batchUsed_ = 0;
  size_t batchBytes_ = 0;
};

// Writer threads for one unpacking: the CPUs this process may use, at most
// a few (creating files in one tree stops scaling beyond that), or exactly
// `requested` when it is not 0.
size_t writerThreads(size_t requested);

}  // namespace pkg::unpack::detail
