#include "pkg/toml/value.h"

namespace pkg::toml {

namespace {
constexpr size_t kIndexThreshold = 8;
}

Table::~Table() {
  std::vector<Value> pending;
  const auto takeChildren = [&pending](Value& v) {
    if (v.table) {
      for (auto& e : v.table->entries_) pending.push_back(std::move(e.second));
      v.table->entries_.clear();
    }
    for (auto& e : v.array) pending.push_back(std::move(e));
    v.array.clear();
  };
  for (auto& e : entries_) takeChildren(e.second);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

const Value* Table::find(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  for (const auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

Value* Table::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table*>(this)->find(key));
}

Value& Table::insert(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() > kIndexThreshold) {
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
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
  return "unknown";
}

}  // namespace pkg::toml
