/*
 * Builds the tree of tables for a document in one pass by recursive descent. Parser::run reads one
 * item per turn, a table header or a key/value pair, and then requires the line to end. openTable
 * sets current_, where the following pairs go, and keyValue follows dotted keys from there; value,
 * array and inlineTable call each other for nested data. A table's origin records how it came
 * about and decides whether it may be opened or extended again. Failures are thrown with a
 * position, and parse adds the line and the last key, taken from tablePath_ and defining_.
 */
#include "pkg/toml/parse.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "pkg/toml/keypath.h"
#include "pkg/toml/lex.h"
#include "pkg/toml/scanner.h"

namespace pkg::toml {

namespace {

using detail::isBareKeyChar;
using detail::kEnd;
using detail::ParseFailure;
using detail::Scanner;

constexpr std::string_view kNulMessage =
    "files cannot contain NULL bytes; probably using UTF-16; TOML files must be UTF-8";

Value tableValue(Origin origin, int line) {
  Value v;
  v.type = Type::Table;
  v.line = line;
  v.table = std::make_unique<Table>(origin);
  return v;
}

// One object serves one document and one run, since run moves root_ out at its end. Tables below
// the root are allocated on their own by tableValue, so current_ stays valid while their parents
// gain entries.
class Parser {
 public:
  Parser(std::string_view doc, size_t start) : s_(doc, start) {}

  Table run() {
    // Pairs before the first header go into the root.
    current_ = &root_;
    for (;;) {
      s_.skipBlanks();
      const int c = s_.peek();
      if (c == kEnd) break;
      if (s_.takeNewline()) continue;
      if (c == '#') {
        s_.skipComment();
        continue;
      }
      if (c == '[') {
        tableHeader(s_.peek(1) == '[');
      } else {
        keyValue(*current_, 0);
      }
      endOfLine();
    }
    return std::move(root_);
  }

  // The "last key" of a failure: the key being defined, else the table;
  // false when there is neither.
  bool lastKey(std::string& out) const {
    // keyValue removes its parts from defining_ only on success, so after a failure they still
    // name the key being read, with the keys of any enclosing inline tables before it.
    if (tablePath_.empty() && defining_.empty()) return false;
    std::vector<std::string> path = tablePath_;
    path.insert(path.end(), defining_.begin(), defining_.end());
    out = keyPath(path, !defining_.empty());
    return true;
  }

  int lineAt(size_t pos) const { return s_.lineAt(pos); }

 private:
  void endOfLine() {
    s_.skipBlanks();
    const int c = s_.peek();
    // skipComment stops before the newline, which run then takes on its next turn.
    if (c == kEnd || s_.takeNewline()) return;
    if (c == '#') {
      s_.skipComment();
      return;
    }
    s_.failGot("expected a top-level item to end with a newline, comment, or EOF, but got ", " instead");
  }

  // One key element: bare, "basic" or 'literal'. Returns false when the
  // position holds none of these.
  bool keyPart(std::string& out) {
    const int c = s_.peek();
    if (c == '"') {
      out = detail::scanBasicString(s_);
      return true;
    }
    if (c == '\'') {
      out = detail::scanLiteralString(s_);
      return true;
    }
    // Digits are bare-key characters too, so the key in 3.14 = 1 has the parts 3 and 14.
    const size_t start = s_.pos();
    while (isBareKeyChar(s_.peek())) s_.advance();
    if (s_.pos() == start) return false;
    out.assign(s_.slice(start, s_.pos()));
    return true;
  }

  // The key of a key/value pair, up to and including '='. Its parts are
  // appended to defining_ as they are read. Kept out of line: its locals
  // would otherwise sit in every frame of nested inline tables.
  [[gnu::noinline]] void key() {
    bool first = true;
    for (;;) {
      s_.skipBlanks();
      const int c = s_.peek();
      if (first) {
        if (c == '=') s_.fail("unexpected '=': key name appears blank");
        if (c == '.') s_.fail("unexpected '.': keys cannot start with a '.'");
      } else {
        if (c == '=' || c == kEnd) s_.fail("unexpected '='");
        if (c == '.') s_.fail("unexpected '.'");
      }
      if (c == kEnd) s_.fail("unexpected EOF; expected key separator '='");
      std::string part;
      if (!keyPart(part)) s_.failGot("expected '.' or '=', but got ", " instead");
      // Stored at once, so that a failure later in the same key can name the parts read so far.
      defining_.push_back(std::move(part));
      first = false;
      s_.skipBlanks();
      const int d = s_.peek();
      if (d == '.') {
        s_.advance();
        continue;
      }
      if (d == '=') {
        s_.advance();
        return;
      }
      if (d == kEnd) s_.fail("unexpected EOF; expected key separator '='");
      s_.failGot("expected '.' or '=', but got ", " instead");
    }
  }

  // definingCount counts from the front of defining_, so the keys of enclosing inline tables are
  // included.
  std::vector<std::string> fullPath(size_t definingCount) const {
    std::vector<std::string> path = tablePath_;
    path.insert(path.end(), defining_.begin(), defining_.begin() + static_cast<std::ptrdiff_t>(definingCount));
    return path;
  }

  [[noreturn]] void failRedefined(size_t at, const char* format, const std::vector<std::string>& path) {
    std::string m = format;
    // format must contain %s; otherwise find gives npos and replace throws std::out_of_range.
    m.replace(m.find("%s"), 2, keyPath(path));
    Scanner::failAt(at, std::move(m));
  }

  // The path named is the current table and the first n parts of the key.
  [[noreturn, gnu::noinline]] void failDottedRedefined(size_t at, const char* format, size_t n) {
    failRedefined(at, format, fullPath(n));
  }

  // key = value into table t (the current table, or an inline table at the
  // given nesting depth).
  void keyValue(Table& t, int depth) {
    // Separates this pair's parts from those of enclosing pairs. For the inner pair of a = { b.c =
    // 1 }, defining_ is a, b, c and mark is 1, so b names a table and c the key.
    const size_t mark = defining_.size();
    const size_t keyStart = s_.pos();
    key();
    // The leading parts of a dotted key name tables, made as needed.
    Table* target = &t;
    for (size_t i = mark; i + 1 < defining_.size(); ++i) {
      Value* v = target->find(defining_[i]);
      if (!v) {
        target = target->insert(defining_[i], tableValue(Origin::Dotted, 0)).table.get();
        continue;
      }
      if (!v->isTable()) failDottedRedefined(keyStart, "Key '%s' was already created as a hash.", i + 1);
      Table& inner = *v->table;
      // A table known so far only from a longer header, such as b in [a.b.c], is taken over by the
      // dotted key. Further dotted keys may add to it, but [a.b] can no longer open it.
      if (inner.origin == Origin::Implicit) inner.origin = Origin::Dotted;
      // Refuses to extend a table that has its own header or was written inline.
      if (inner.origin != Origin::Dotted) failDottedRedefined(keyStart, "Key '%s' has already been defined.", i + 1);
      target = &inner;
    }
    // Checked before the value is read, so a duplicate key is reported even when its value is
    // malformed too.
    if (target->find(defining_.back())) {
      failDottedRedefined(keyStart, "Key '%s' has already been defined.", defining_.size());
    }
    s_.skipBlanks();
    // Parsed in place: nothing else is added to target meanwhile, and the
    // recursion through nested values keeps small frames.
    value(depth, target->insert(defining_.back(), Value()));
    defining_.resize(mark);
  }

  // depth is the number of arrays and inline tables around this value.
  void value(int depth, Value& out) {
    const int c = s_.peek();
    switch (c) {
      case kEnd: s_.fail("unexpected EOF; expected value");
      case '"':
      case '\'': return stringValue(out);
      case '[': return array(depth + 1, out);
      case '{': return inlineTable(depth + 1, out);
      case '.': s_.fail("floats must start with a digit, not '.'");
      default: break;
    }
    // '-' is already a bare-key character, so only '+' needs its own test.
    if (c != '+' && !isBareKeyChar(c)) s_.failGot("expected value but found ", " instead");
    const size_t start = s_.pos();
    out = detail::scanScalar(s_);
    // Set after the scan, because the assignment replaces the whole Value, line included.
    out.line = s_.lineAt(start);
  }

  void stringValue(Value& out) {
    const int q = s_.peek();
    // Two quotes followed by something else are an empty single-line string.
    const bool multiline = s_.peek(1) == q && s_.peek(2) == q;
    if (q == '"') {
      out.text = multiline ? detail::scanMultilineBasicString(s_) : detail::scanBasicString(s_);
    } else {
      out.text = multiline ? detail::scanMultilineLiteralString(s_) : detail::scanLiteralString(s_);
    }
    out.type = Type::String;
    // Read after the scan, so a multi-line string carries the line it ends on, while the scalars
    // in value carry the line they start on.
    out.line = s_.lineAt(s_.pos());
  }

  void checkDepth(int depth) {
    // The outermost array or inline table has depth 1, so 1000 levels pass and the next one fails
    // before its contents are read.
    if (depth > kMaxNesting) failTooDeep();
  }

  [[noreturn, gnu::noinline]] void failTooDeep() {
    s_.fail("arrays and inline tables cannot be nested more than " + std::to_string(kMaxNesting) + " deep");
  }

  // Blanks, line breaks and comments between array elements.
  void skipArraySpace() {
    for (;;) {
      s_.skipBlanks();
      if (s_.takeNewline()) continue;
      if (s_.peek() == '#') {
        s_.skipComment();
        continue;
      }
      return;
    }
  }

  void array(int depth, Value& v) {
    checkDepth(depth);
    v.type = Type::Array;
    v.line = s_.lineAt(s_.pos());
    s_.advance();
    for (;;) {
      skipArraySpace();
      int c = s_.peek();
      // Reached for an empty array and also after a trailing comma, which is thus allowed.
      if (c == ']') {
        s_.advance();
        return;
      }
      if (c == ',') s_.fail("unexpected comma");
      // The element is filled through a reference into v.array. Nested values add to their own
      // arrays, so this one does not grow, and the reference holds, until value returns.
      value(depth, v.array.emplace_back());
      skipArraySpace();
      c = s_.peek();
      if (c == ',') {
        s_.advance();
        continue;
      }
      if (c == ']') {
        s_.advance();
        return;
      }
      if (c == kEnd) s_.fail("expected a comma (',') or array terminator (']'), but got end of file");
      s_.failGot("expected a comma (',') or array terminator (']'), but got ", "");
    }
  }

  void inlineTable(int depth, Value& v) {
    checkDepth(depth);
    v = tableValue(Origin::Inline, s_.lineAt(s_.pos()));
    s_.advance();
    s_.skipBlanks();
    // With the empty table handled here, a '}' at the top of the loop can only follow a comma.
    if (s_.peek() == '}') {
      s_.advance();
      return;
    }
    for (;;) {
      s_.skipBlanks();
      int c = s_.peek();
      if (c == '\n' || c == '\r') s_.fail("newlines not allowed within inline tables");
      if (c == ',') s_.fail("unexpected comma");
      if (c == '}') s_.fail("trailing comma not allowed in inline tables");
      if (c == kEnd) s_.fail("unexpected EOF");
      keyValue(*v.table, depth);
      s_.skipBlanks();
      c = s_.peek();
      if (c == ',') {
        s_.advance();
        continue;
      }
      if (c == '}') {
        s_.advance();
        return;
      }
      if (c == '\n' || c == '\r') s_.fail("newlines not allowed within inline tables");
      if (c == kEnd) s_.fail("expected a comma or an inline table terminator '}', but got end of file instead");
      s_.failGot("expected a comma or an inline table terminator '}', but got ", " instead");
    }
  }

  // [name] or [[name]], from the first '[' to the last ']'.
  void tableHeader(bool isArray) {
    // Kept so that a clash found in openTable is reported at the '[' and not after the header.
    const size_t start = s_.pos();
    const int line = s_.lineAt(start);
    s_.advance(isArray ? 2 : 1);
    std::vector<std::string> name;
    for (;;) {
      s_.skipBlanks();
      const int c = s_.peek();
      if (c == kEnd) s_.fail("unexpected EOF");
      if (c == ']') s_.fail("unexpected end of table name (table names cannot be empty)");
      if (c == '.') s_.fail("unexpected table separator (table names cannot be empty)");
      std::string part;
      if (!keyPart(part)) s_.failGot("expected '.' or ']' to end table name, but got ", " instead");
      name.push_back(std::move(part));
      s_.skipBlanks();
      const int d = s_.peek();
      if (d == '.') {
        s_.advance();
        continue;
      }
      if (d == ']') {
        s_.advance();
        if (isArray) {
          // No blanks are skipped here, so the two closing brackets must touch: [[a] ] fails.
          const int e = s_.peek();
          if (e == kEnd) s_.fail("unexpected EOF");
          if (e != ']') {
            s_.failGot("expected end of table array name delimiter ']', but got ", " instead");
          }
          s_.advance();
        }
        break;
      }
      if (d == kEnd) s_.fail("unexpected EOF");
      s_.failGot("expected '.' or ']' to end table name, but got ", " instead");
    }
    openTable(name, isArray, start, line);
  }

  // Starts from the root, whatever table was open before, enters or makes a table for each name
  // but the last, and then applies the stricter rules for the last name.
  void openTable(const std::vector<std::string>& name, bool isArray, size_t at, int line) {
    Table* t = &root_;
    std::vector<std::string> path;
    for (size_t i = 0; i + 1 < name.size(); ++i) {
      path.push_back(name[i]);
      Value* v = t->find(name[i]);
      if (!v) {
        t = t->insert(name[i], tableValue(Origin::Implicit, 0)).table.get();
      } else if (v->isTable()) {
        // An inline table is complete at its '}', so no header may reach into it.
        if (v->table->origin == Origin::Inline) failRedefined(at, "Key '%s' has already been defined.", path);
        t = v->table.get();
      } else if (v->tableArray) {
        // The name of an array of tables means its newest element: after two [[a]] headers, [a.b]
        // makes b in the second. The array is not empty, as the call that makes it also adds an
        // element.
        t = v->array.back().table.get();
      } else {
        failRedefined(at, "Key '%s' was already created as a hash.", path);
      }
    }
    path.push_back(name.back());
    Value* v = t->find(name.back());
    if (isArray) {
      if (!v) {
        Value arr;
        arr.type = Type::Array;
        // Tells an array built by headers from one written as a value; only the former takes more
        // elements through [[name]].
        arr.tableArray = true;
        arr.line = line;
        v = &t->insert(name.back(), std::move(arr));
      } else if (!v->tableArray) {
        failRedefined(at, "Key '%s' was already created and cannot be used as an array.", path);
      }
      v->array.push_back(tableValue(Origin::ArrayElement, line));
      current_ = v->array.back().table.get();
    } else {
      if (!v) {
        v = &t->insert(name.back(), tableValue(Origin::Header, line));
      } else if (v->isTable() && v->table->origin == Origin::Implicit) {
        // After [a.b], a is Implicit and [a] may still define it. That makes it Header, so a
        // second [a] fails.
        v->table->origin = Origin::Header;
        v->line = line;
      } else {
        failRedefined(at, "Key '%s' has already been defined.", path);
      }
      current_ = v->table.get();
    }
    // Set last, so a header that fails is reported with the path of the table before it.
    tablePath_ = name;
  }

  Scanner s_;
  Table root_;
  Table* current_ = nullptr;
  std::vector<std::string> tablePath_;
  std::vector<std::string> defining_;
};

}  // namespace

base::Result<Table> parse(std::string_view document) {
  size_t start = 0;
  if (document.substr(0, 3) == "\xEF\xBB\xBF") {
    start = 3;
  } else if (document.substr(0, 2) == "\xFF\xFE" || document.substr(0, 2) == "\xFE\xFF") {
    // A UTF-16 mark is skipped as well, so the check below looks at the text itself, where ASCII
    // letters in UTF-16 have a zero byte in each pair.
    start = 2;
  }
  // Looks at six bytes only; a NUL further on is caught as a control character by the scanner.
  if (document.substr(start, 6).find('\0') != std::string_view::npos) {
    return base::Error("toml: line 1: " + std::string(kNulMessage));
  }
  // Lives outside the try block because the handler needs it for the line and the last key.
  Parser p(document, start);
  try {
    return p.run();
  } catch (const ParseFailure& f) {
    std::string last;
    const std::string line = std::to_string(p.lineAt(f.pos));
    if (!p.lastKey(last)) return base::Error("toml: line " + line + ": " + f.message);
    return base::Error("toml: line " + line + " (last key " + base::quote(last) + "): " + f.message);
  }
}

}  // namespace pkg::toml
