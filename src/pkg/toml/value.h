// The tree a TOML document parses into: tables of values, each value with
// the line it was recorded on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int fractionDigits = 0;  // digits written after the seconds' '.', 0 if none
  int offsetMinutes = 0;   // east of UTC; OffsetDateTime only
  bool utcZ = false;       // written with Z
};

class Table;

struct Value {
  Type type = Type::String;
  // 1-based line recorded for the value (a string's closing line, a table's
  // header line); 0 when none is recorded (implicitly created tables).
  int line = 0;
  std::string text;
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  DateTime datetime;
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
  std::vector<std::pair<std::string, Value>>& entries() { return entries_; }

  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // The key must not be present yet.
  Value& insert(std::string key, Value value);

 private:
  std::vector<std::pair<std::string, Value>> entries_;
  // Built once a table grows past a few keys, so lookups stay constant time.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

// The name a value's type has in matching-phase messages.
const char* typeName(const Value& v);

}  // namespace pkg::toml
