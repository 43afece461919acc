/*
 * Parses a TOML document into a tree and moves its values into the variables a schema points at.
 * decode hands the root table to a Matcher, which looks up a field for each key, checks the
 * value's type and stores it, going down into sections with their own schema. path_ holds the keys
 * from the root to the current value, for error messages. The first refusal ends the run, and
 * fields stored before it keep their new values.
 */
#include "pkg/toml/decode.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "pkg/toml/fold.h"
#include "pkg/toml/keypath.h"
#include "pkg/toml/parse.h"
#include "pkg/toml/value.h"

namespace pkg::toml {

namespace {

using Field = RecordSchema::Field;

// A refused value: "toml: line N (last key "path"): message", or without the
// line when none is recorded for the path.
base::Error refused(int line, const std::vector<std::string>& path, const std::string& message) {
  std::string m = "toml: ";
  if (line > 0) m += "line " + std::to_string(line) + " ";
  m += "(last key " + base::quote(keyPath(path)) + "): " + message;
  return base::Error(std::move(m));
}

std::string incompatible(const Value& v, const char* destination) {
  return std::string("incompatible types: TOML value has type ") + typeName(v) + "; destination has type " +
         destination;
}

// The exact key first, then the first field equal to it ignoring case.
const Field* fieldFor(const RecordSchema& schema, const std::string& key) {
  for (const Field& f : schema.fields())
    if (f.key == key) return &f;
  // A document with both "Name" and "name" can thus reach one field twice; the later entry of the
  // table then replaces a text or list.
  for (const Field& f : schema.fields())
    if (equalFold(f.key, key)) return &f;
  return nullptr;
}

class Matcher {
 public:
  // The values are moved into the record: a large list is not held twice.
  base::Status table(Table& t, const RecordSchema& schema) {
    for (auto& [key, value] : t.entries()) {
      const Field* f = fieldFor(schema, key);
      // Keys without a field are skipped, not refused.
      if (!f) continue;
      path_.push_back(key);
      if (auto st = field(*f, value); !st) return st;
      // Popped only on success: a refusal has already put the path in its message, and the Matcher
      // is not used again.
      path_.pop_back();
    }
    return {};
  }

 private:
  base::Status field(const Field& f, Value& v) {
    switch (f.kind) {
      case RecordSchema::Kind::Text:
        if (v.type != Type::String) return refused(v.line, path_, incompatible(v, "string"));
        *f.text = std::move(v.text);
        return {};
      case RecordSchema::Kind::TextList: {
        if (v.type != Type::Array) return refused(v.line, path_, incompatible(v, "slice"));
        // Filled aside, so a wrong item leaves the field's old list in place.
        std::vector<std::string> list;
        list.reserve(v.array.size());
        for (Value& e : v.array) {
          // The line and path reported are the array's, not the item's.
          if (e.type != Type::String) return refused(v.line, path_, incompatible(e, "string"));
          list.push_back(std::move(e.text));
        }
        *f.textList = std::move(list);
        return {};
      }
      case RecordSchema::Kind::BoolMap: {
        if (v.type != Type::Table) return refused(v.line, path_, incompatible(v, "map"));
        std::map<std::string, bool> map;
        for (const auto& [key, e] : v.table->entries()) {
          if (e.type != Type::Boolean) {
            // The message names the map entry's own key and line, unlike that for a list item.
            path_.push_back(key);
            return refused(e.line, path_, incompatible(e, "boolean"));
          }
          map[key] = e.boolean;
        }
        *f.boolMap = std::move(map);
        return {};
      }
      case RecordSchema::Kind::Section:
        if (v.type != Type::Table) {
          return refused(v.line, path_,
                         "type mismatch for " + f.section->typeName() + ": expected table but found " + typeName(v));
        }
        return table(*v.table, *f.section);
    }
    return {};
  }

  std::vector<std::string> path_;
};

}  // namespace

base::Status decode(std::string_view document, const RecordSchema& schema) {
  auto root = parse(document);
  if (!root) return root.error();
  return Matcher().table(*root, schema);
}

}  // namespace pkg::toml
