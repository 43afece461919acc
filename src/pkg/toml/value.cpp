/*
 * Stores a table's entries in insertion order and finds them by key, by a plain scan while the
 * table is small and through a hash index of positions once it grows. Inserting keeps the index in
 * step with the entries; it may also move them, so pointers and references to values last only
 * until the next insert.
 */
#include "pkg/toml/value.h"

#include <algorithm>
#include <functional>

namespace pkg::toml {

namespace {
constexpr size_t kIndexThreshold = 16;
}

// Moves nested values onto a heap list and empties each one before it dies, so the destructors it
// triggers find nothing deep. For a.b.c = 1, b is moved out of a, then c is cleared from b.
Table::~Table() {
  std::vector<Value> pending;
  // Only values that own further values need to wait their turn; the rest
  // go with their container.
  const auto nested = [](const Value& v) { return (v.table && !v.table->entries_.empty()) || !v.array.empty(); };
  const auto takeChildren = [&](Value& v) {
    if (v.table) {
      for (auto& e : v.table->entries_)
        if (nested(e.second)) pending.push_back(std::move(e.second));
      v.table->entries_.clear();
    }
    for (auto& e : v.array)
      if (nested(e)) pending.push_back(std::move(e));
    v.array.clear();
  };
  for (auto& e : entries_) takeChildren(e.second);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

namespace {

size_t hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// slots must be a power of two for the mask to work, and exceed the number of entries, or probing
// would find no free slot.
void Table::rebuildIndex(size_t slots) {
  index_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t h = hashKey(entries_[i].first) & mask;
    while (index_[h] != 0) h = (h + 1) & mask;
    index_[h] = static_cast<uint32_t>(i + 1);
  }
}

const Value* Table::find(std::string_view key) const {
  if (index_.empty()) {
    for (const auto& [k, v] : entries_)
      if (k == key) return &v;
    return nullptr;
  }
  const size_t mask = index_.size() - 1;
  // Keys are only ever added, so a free slot proves the key absent.
  for (size_t h = hashKey(key) & mask; index_[h] != 0; h = (h + 1) & mask) {
    const auto& e = entries_[index_[h] - 1];
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* Table::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table*>(this)->find(key));
}

Value& Table::insert(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  const size_t n = entries_.size();
  if (n <= kIndexThreshold) return entries_.back().second;
  // Kept at most half full.
  if (index_.size() < 2 * n) {
    // The 17th entry builds 64 slots; the 33rd doubles them to 128, as 64 < 66. The rebuild places
    // the new entry too.
    rebuildIndex(std::max<size_t>(64, index_.size() * 2));
  } else {
    const size_t mask = index_.size() - 1;
    size_t h = hashKey(entries_.back().first) & mask;
    while (index_[h] != 0) h = (h + 1) & mask;
    index_[h] = static_cast<uint32_t>(n);
  }
  return entries_.back().second;
}

const char* typeName(const Value& v) {
  switch (v.type) {
    case Type::String: return "string";
    case Type::Integer: return "integer";
    case Type::Float: return "float";
    case Type::Boolean: return "boolean";
    case Type::OffsetDateTime:
    case Type::LocalDateTime:
    case Type::LocalDate:
    case Type::LocalTime: return "datetime";
    case Type::Array: return v.tableArray ? "array of tables" : "array";
    case Type::Table: return "table";
  }
  // Reached only if type holds a value outside the enum.
  return "unknown";
}

}  // namespace pkg::toml
