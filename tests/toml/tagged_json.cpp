/*
 * Checks parsed TOML against an expected result written as JSON, in which each scalar is an object
 * holding a `type` tag and its `value` as text. parseJson turns the expected text into a Json tree
 * with a small recursive-descent reader, and sameAsTagged then walks that tree and the parsed
 * table side by side. Both walks stop at the first problem and return false with the reason in
 * `why`, which is left alone on success. Scalars are compared by meaning where one value has
 * several spellings, as with floats and date-times.
 */
#include "toml/tagged_json.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>

#include "base/format.h"

namespace tomltest {

namespace {

using pkg::toml::DateTime;
using pkg::toml::Table;
using pkg::toml::Type;
using pkg::toml::Value;

// The methods share the cursor p_, which moves only forward. A false result ends the whole read,
// so a method that fails needn't put the cursor back.
class JsonReader {
 public:
  // Keeps a reference and no copy, so the text must outlive the reader; parseJson uses the reader
  // within a single expression.
  explicit JsonReader(const std::string& s) : s_(s) {}

  bool document(Json& out, std::string& why) {
    if (!value(out)) {
      why = "malformed JSON at offset " + std::to_string(p_);
      return false;
    }
    skip();
    // A complete value followed by more text, such as `{} x`, is refused here.
    if (p_ != s_.size()) {
      why = "trailing data at offset " + std::to_string(p_);
      return false;
    }
    return true;
  }

 private:
  void skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
  }

  // Moves the cursor only on a match, which lets value() try several words at the same place. Near
  // the end compare() sees a shorter piece and reports a mismatch.
  bool literal(const char* word) {
    const std::string w = word;
    if (s_.compare(p_, w.size(), w) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool hex4(unsigned& v) {
    // Checked up front so that the loop can read four characters without testing for the end each
    // time.
    if (p_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[p_++];
      // Makes room for the next digit: `00e9` goes through 0, 0, 0xe and ends as 0xe9.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool string(std::string& out) {
    if (s_[p_] != '"') return false;
    ++p_;
    while (p_ < s_.size()) {
      const char c = s_[p_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= s_.size()) return false;
      const char e = s_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned v;
          if (!hex4(v)) return false;
          if (v >= 0xD800 && v <= 0xDBFF) {
            unsigned lo;
            if (!literal("\\u") || !hex4(lo)) return false;
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
          }
          base::appendUtf8(out, v);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  bool value(Json& out) {
    skip();
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '{') {
      out.kind = Json::Object;
      ++p_;
      skip();
      if (p_ < s_.size() && s_[p_] == '}') return ++p_, true;
      // After a comma the loop demands another key, so `{"a":1,}` fails when string() meets the
      // brace. The array loop below refuses a trailing comma in the same way, through value().
      for (;;) {
        skip();
        std::string key;
        if (p_ >= s_.size() || !string(key)) return false;
        skip();
        if (p_ >= s_.size() || s_[p_++] != ':') return false;
        if (!value(out.object[key])) return false;
        skip();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ',') { ++p_; continue; }
        if (s_[p_] == '}') return ++p_, true;
        return false;
      }
    }
    if (c == '[') {
      out.kind = Json::Array;
      ++p_;
      skip();
      if (p_ < s_.size() && s_[p_] == ']') return ++p_, true;
      for (;;) {
        // The element is added first and filled in place; nested reads grow only the element's own
        // containers, so the reference from back() stays valid.
        out.array.emplace_back();
        if (!value(out.array.back())) return false;
        skip();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ',') { ++p_; continue; }
        if (s_[p_] == ']') return ++p_, true;
        return false;
      }
    }
    if (c == '"') {
      out.kind = Json::String;
      return string(out.text);
    }
    if (literal("true")) return out.kind = Json::Bool, out.boolean = true, true;
    if (literal("false")) return out.kind = Json::Bool, true;
    if (literal("null")) return true;
    // A number is kept as its text, without conversion. If not one character fits, the input
    // starts no JSON value and is refused.
    const size_t start = p_;
    while (p_ < s_.size() && std::string("+-0123456789.eE").find(s_[p_]) != std::string::npos) ++p_;
    if (p_ == start) return false;
    out.kind = Json::Number;
    out.text = s_.substr(start, p_ - start);
    return true;
  }

  const std::string& s_;
  size_t p_ = 0;
};

// Expected date-times as RFC 3339 text, split into the parser's fields.
bool parseExpectedDateTime(const std::string& s, Type type, DateTime& dt) {
  int n = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  size_t p = 0;
  if (type != Type::LocalTime) {
    // `%n` stores how many characters were read and isn't counted in sscanf's result, hence the 3.
    // For `1979-05-27T07:32:00` n is 10, the index of the `T`.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &n) != 3) return false;
    p = static_cast<size_t>(n);
    dt.year = static_cast<int16_t>(year);
    dt.month = static_cast<int8_t>(month);
    dt.day = static_cast<int8_t>(day);
    if (type == Type::LocalDate) return p == s.size();
    if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return false;
    ++p;
  }
  if (std::sscanf(s.c_str() + p, "%2d:%2d:%2d%n", &hour, &minute, &second, &n) != 3) return false;
  // This n is relative to p, where the second scan began, so it is added and not assigned.
  p += static_cast<size_t>(n);
  dt.hour = static_cast<int8_t>(hour);
  dt.minute = static_cast<int8_t>(minute);
  dt.second = static_cast<int8_t>(second);
  if (p < s.size() && s[p] == '.') {
    ++p;
    int digits = 0, nanos = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are dropped, which also keeps nanos below 10^9 and within an int.
      if (digits < 9) nanos = nanos * 10 + (s[p] - '0');
      ++digits;
      ++p;
    }
    // Scales a short fraction to nanoseconds: `.5` has one digit, so 5 is multiplied by ten eight
    // times to give 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
    dt.nanosecond = nanos;
  }
  if (type != Type::OffsetDateTime) return p == s.size();
  // For UTC offsetMinutes isn't touched; it stays at the zero the caller started with.
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) return p + 1 == s.size();
  int h, m;
  if (p >= s.size() || std::sscanf(s.c_str() + p + 1, "%2d:%2d", &h, &m) != 2) return false;
  // `-07:30` becomes -(7 * 60 + 30) = -450 minutes.
  dt.offsetMinutes = static_cast<int16_t>((s[p] == '-' ? -1 : 1) * (h * 60 + m));
  return true;
}

// Tables and arrays have no tag; sameValue deals with both before it asks for one.
const char* tagOf(const Value& v) {
  switch (v.type) {
    case Type::String: return "string";
    case Type::Integer: return "integer";
    case Type::Float: return "float";
    case Type::Boolean: return "bool";
    case Type::OffsetDateTime: return "datetime";
    case Type::LocalDateTime: return "datetime-local";
    case Type::LocalDate: return "date-local";
    case Type::LocalTime: return "time-local";
    default: return "";
  }
}

// Declared ahead because sameTable and sameValue call each other.
bool sameValue(const Value& v, const Json& j, const std::string& at, std::string& why);

bool sameTable(const Table& t, const Json& j, const std::string& at, std::string& why) {
  if (j.kind != Json::Object) return why = at + ": expected a non-table", false;
  // With equal counts, finding each parsed key below also shows that no expected key is missing.
  if (t.entries().size() != j.object.size()) {
    return why = at + ": " + std::to_string(t.entries().size()) + " keys, expected " +
                 std::to_string(j.object.size()),
           false;
  }
  for (const auto& [k, v] : t.entries()) {
    auto it = j.object.find(k);
    if (it == j.object.end()) return why = at + ": unexpected key " + base::quote(k), false;
    if (!sameValue(v, it->second, at + "." + k, why)) return false;
  }
  return true;
}

bool sameValue(const Value& v, const Json& j, const std::string& at, std::string& why) {
  // The parsed type decides first, so a TOML table with keys of its own named `type` and `value`
  // is still compared as a table and not taken for a tagged scalar.
  if (v.type == Type::Table) return sameTable(*v.table, j, at, why);
  if (v.type == Type::Array) {
    if (j.kind != Json::Array) return why = at + ": got an array", false;
    if (v.array.size() != j.array.size()) return why = at + ": array length differs", false;
    for (size_t i = 0; i < v.array.size(); ++i)
      if (!sameValue(v.array[i], j.array[i], at + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  if (j.kind != Json::Object || !j.object.count("type") || !j.object.count("value")) {
    return why = at + ": got a " + tagOf(v) + ", expected something else", false;
  }
  const std::string& tag = j.object.at("type").text;
  const std::string& want = j.object.at("value").text;
  if (tag != tagOf(v)) return why = at + ": type " + tagOf(v) + ", expected " + tag, false;
  bool same = false;
  switch (v.type) {
    case Type::String: same = v.text == want; break;
    // The numeric comparison accepts other spellings of the same integer, such as `+5` for 5.
    case Type::Integer: same = std::to_string(v.integer) == want || std::strtoll(want.c_str(), nullptr, 10) == v.integer; break;
    case Type::Boolean: same = (v.boolean ? "true" : "false") == want; break;
    case Type::Float: {
      if (want == "nan" || want == "+nan" || want == "-nan") {
        // NaN never equals itself, so the class is tested; its sign is ignored.
        same = std::isnan(v.number);
      } else if (want == "inf" || want == "+inf") {
        same = std::isinf(v.number) && v.number > 0;
      } else if (want == "-inf") {
        same = std::isinf(v.number) && v.number < 0;
      } else {
        const double d = std::strtod(want.c_str(), nullptr);
        // 0.0 == -0.0 holds, so the sign bit is compared separately.
        same = d == v.number && std::signbit(d) == std::signbit(v.number);
      }
      break;
    }
    default: {
      // Zeroed so that parts the type lacks, such as the year of a local time, compare as 0 on
      // both sides.
      DateTime dt{};
      if (!parseExpectedDateTime(want, v.type, dt)) return why = at + ": bad expected date-time " + want, false;
      const DateTime& g = v.datetime;
      // Fractions are compared in whole milliseconds: .123456 and .123999 both count as 123.
      same = dt.year == g.year && dt.month == g.month && dt.day == g.day && dt.hour == g.hour &&
             dt.minute == g.minute && dt.second == g.second &&
             dt.nanosecond / 1000000 == g.nanosecond / 1000000 && dt.offsetMinutes == g.offsetMinutes;
    }
  }
  if (!same) return why = at + ": value differs from " + base::quote(want), false;
  return true;
}

}  // namespace

bool parseJson(const std::string& doc, Json& out, std::string& why) { return JsonReader(doc).document(out, why); }

bool sameAsTagged(const Table& t, const Json& expected, std::string& why) {
  // Paths in `why` grow from this root, for example `<root>.a[0].b`.
  return sameTable(t, expected, "<root>", why);
}

}  // namespace tomltest
