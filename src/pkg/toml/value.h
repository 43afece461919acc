// The tree a TOML document parses into: tables of values, each value with
// the line it was recorded on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pkg::toml {

enum class Type {
  String,
  Integer,
  Float,
  Boolean,
  OffsetDateTime,
  LocalDateTime,
  LocalDate,
  LocalTime,
  Array,
  Table,
};

// A date-time as written; which parts are present follows from the type.
// Plain fields (no initialisers) so that it can share storage with the
// other scalars: value-initialise it.
struct DateTime {
  int32_t nanosecond;
  int16_t year;
  int16_t offsetMinutes;  // east of UTC; OffsetDateTime only
  int8_t month, day;
  int8_t hour, minute, second;
  bool utcZ;  // written with Z
};

class Table;

struct Value {
  Type type = Type::String;
  // 1-based line recorded for the value (a string's closing line, a table's
  // header line); 0 when none is recorded (implicitly created tables).
  int line = 0;
  std::string text;
  // The member that the type names.
  union {
    int64_t integer = 0;
    double number;
    bool boolean;
    DateTime datetime;
  };
  std::vector<Value> array;
  // Set for an array made by [[name]] headers.
  bool tableArray = false;
  std::unique_ptr<Table> table;

  bool isTable() const { return type == Type::Table; }
};

// How a table came to exist; decides which later definitions may reach it.
enum class Origin {
  Root,
  Implicit,      // only as the parent named in a deeper header
  Header,        // by its own [header]
  Dotted,        // as the leading part of a dotted key
  Inline,        // as an inline table: closed
  ArrayElement,  // by a [[header]]
};

class Table {
 public:
  explicit Table(Origin origin = Origin::Root) : origin(origin) {}
  Table(Table&&) = default;
  Table& operator=(Table&&) = delete;
  // Tears nested tables down without recursion: a dotted key or a header
  // may nest tables as deep as the document is long.
  ~Table();

  Origin origin;

  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  // For taking values over (their keys must stay as they are).
  std::vector<std::pair<std::string, Value>>& entries() { return entries_; }

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // The key must not be present yet.
  Value& insert(std::string key, Value value);

 private:
  void rebuildIndex(size_t slots);

  std::vector<std::pair<std::string, Value>> entries_;
  // Open addressing over entry positions (plus one; 0 is free), built once a
  // table grows past a few keys so that lookups stay constant time.
  std::vector<uint32_t> index_;
};

// The name a value's type has in matching-phase messages.
const char* typeName(const Value& v);

}  // namespace pkg::toml
