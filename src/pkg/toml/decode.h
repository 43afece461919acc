// Decoding a TOML document into a typed record described by a RecordSchema.
// The decoder is a pure function of the bytes: no global state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pkg::toml {

// Binds the TOML keys of one table to the fields of a record, in the
// record's field order (the order decides the case-insensitive match).
class RecordSchema {
 public:
  enum class Kind { Text, TextList, BoolMap, Section };

  struct Field {
    std::string key;
    Kind kind;
    std::string* text = nullptr;
    std::vector<std::string>* textList = nullptr;
    std::map<std::string, bool>* boolMap = nullptr;
    std::shared_ptr<const RecordSchema> section;
  };

  // typeName is what "type mismatch for %s" prints for a section of this type.
  explicit RecordSchema(std::string typeName) : typeName_(std::move(typeName)) {}

  RecordSchema& text(std::string key, std::string* field) {
    fields_.push_back({std::move(key), Kind::Text, field, nullptr, nullptr, nullptr});
    return *this;
  }
  RecordSchema& textList(std::string key, std::vector<std::string>* field) {
    fields_.push_back({std::move(key), Kind::TextList, nullptr, field, nullptr, nullptr});
    return *this;
  }
  RecordSchema& boolMap(std::string key, std::map<std::string, bool>* field) {
    fields_.push_back({std::move(key), Kind::BoolMap, nullptr, nullptr, field, nullptr});
    return *this;
  }
  RecordSchema& section(std::string key, RecordSchema schema) {
    fields_.push_back({std::move(key), Kind::Section, nullptr, nullptr, nullptr,
                       std::make_shared<const RecordSchema>(std::move(schema))});
    return *this;
  }

  const std::string& typeName() const { return typeName_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::string typeName_;
  std::vector<Field> fields_;
};

// Parses the whole document, then fills the bound fields. The error is one
// of the "toml: ..." messages.
base::Status decode(std::string_view document, const RecordSchema& schema);

}  // namespace pkg::toml
