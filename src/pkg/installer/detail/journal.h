// The journal that lets the next run finish or undo an interrupted install
// or removal, and the temporary names it finds them by.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "pkg/installer/detail/rootfs.h"
#include "pkg/packager/packager.h"

namespace pkg::installer::detail {

// The journal lies in the database folder, a file beside the lock.
inline constexpr const char* kJournalName = ".journal";

// The journal's cap follows from the record's. Per file of the new record
// it holds a rename or a placement (its folder, temporary name and name: at most
// kJournalBytesPerFile bytes more than the file's entry in the record, an
// entry taking at least kMinEntryBytes, `"a", `) and at most one folder
// for temporaries; per file of the old record at most one removal, no
// larger than its entry. Folders made take what is left: a transaction
// beyond the cap fails before its commit, so whatever was written can be
// read back.
inline constexpr int64_t kJournalBytesPerFile = 28;
inline constexpr int64_t kMinEntryBytes = 5;
inline constexpr int64_t kMaxJournalSize = 10 * packager::kMaxRecordSize;
static_assert(kMaxJournalSize >= 3 * packager::kMaxRecordSize +
                                     packager::kMaxRecordSize / kMinEntryBytes * kJournalBytesPerFile);

// Every temporary name of one transaction begins ".pkg-" followed by its
// id, twelve digits, so the next run can find them: drawn once for the
// transaction, not name by name as base::createUnique draws.
std::string newTransactionId();
inline std::string tempName(const std::string& txid, size_t n) { return ".pkg-" + txid + std::to_string(n); }

// The journal of one transaction, "<db>/.journal". Records are written as
// they happen (a kill loses nothing the kernel has); commit() adds the
// rest, marks it complete and syncs it to disk before any change that
// cannot be undone.
class Journal {
 public:
  static base::Result<Journal> begin(int dbFd, const std::string& dbHost, std::string_view op,
                                     const std::string& txid, const std::string& name);
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;
  ~Journal();

  // A folder made by the transaction (before it is made).
  base::Status made(std::string_view rel) { return add('D', {rel}); }
  // A folder that may hold temporary files of the transaction (before the first).
  base::Status temps(std::string_view rel) { return add('T', {rel}); }
  // A file put at its own name in a folder the transaction made, where
  // nothing stood to be replaced. Held back with others and written by
  // writePlaced(), which must come before the file is made.
  base::Status placed(std::string_view dirRel, std::string_view name);
  base::Status writePlaced();
  // To be done once committed, in the order queued (written in batches:
  // without the commit mark they mean nothing).
  base::Status queueRename(std::string_view dirRel, std::string_view tmp, std::string_view name);
  base::Status queueRemove(std::string_view rel);
  base::Status queueUnregister(std::string_view name);
  base::Status commit();
  // Done or undone: the journal goes.
  void finish();

 private:
  Journal(base::Fd fd, int dbFd, std::string path) : fd_(std::move(fd)), dbFd_(dbFd), path_(std::move(path)) {}
  base::Status add(char tag, std::initializer_list<std::string_view> fields);
  base::Status append(std::string& out, char tag, std::initializer_list<std::string_view> fields);
  base::Status flushIfLarge();
  // Remembers the first failure: commit() then fails with it.
  base::Status failed(base::Error e);

  base::Fd fd_;
  int dbFd_ = -1;
  std::string path_;
  std::string queued_;
  std::string placed_;  // placements not yet written
  int64_t size_ = 0;  // written and queued
  std::optional<base::Error> failed_;
  bool open_ = true;
};

// One record of a journal: its tag and its fields (as many as the tag has).
struct JournalRecord {
  char tag = 0;
  std::string_view field[3];
};

// What a journal says. begun is unset when its first record was cut short:
// the run then had changed nothing.
struct ParsedJournal {
  bool begun = false;
  std::string_view op, txid, name;
  std::vector<std::string_view> made, temps;
  std::vector<std::pair<std::string_view, std::string_view>> placed;  // folder, name
  bool committed = false;
};

// Reads a journal's text. A record cut short at the end is one the run was
// killed while writing, and is left out; anything else that is not the
// journal's own form is an error saying where. With each given, it is
// called for the records to be done once committed (R, O, U), in order.
base::Result<ParsedJournal> parseJournal(std::string_view text,
                                         const std::function<void(const JournalRecord&)>& each = {});

// Finishes (when committed) or undoes the transaction a journal left by an
// interrupted run describes, and says so in one line on standard error.
// Nothing to do without a journal. A journal that cannot be read, or is
// not one, is left where it is and the error names it: nothing is done.
base::Status recoverJournal(const RootFs& fs, int dbFd);

}  // namespace pkg::installer::detail
