/*
 * Reads one scalar that is not a string: an integer, float, date-time, boolean, inf or nan.
 * scanScalar picks the form by looking a few characters ahead; a helper then moves the scanner
 * over the token, takes its text as a slice, checks it and converts it. The result carries the
 * type and the field that belongs to it, and malformed text leaves through the Scanner's fail
 * calls, often with the token's start as the position. Shared rules, such as where underscores may
 * stand, work on the slice and do not touch the scanner.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"
#include "pkg/toml/lex.h"

namespace pkg::toml::detail {

namespace {

Value floatValue(double d) {
  Value v;
  v.type = Type::Float;
  v.number = d;
  return v;
}

// The run of bare-key characters at the position.
std::string_view scanWord(Scanner& s) {
  const size_t start = s.pos();
  while (isBareKeyChar(s.peek())) s.advance();
  return s.slice(start, s.pos());
}

// Every '_' must have a digit of the base on both sides.
bool underscoresOk(std::string_view digits, bool (*isDigitOf)(char)) {
  // In 1_000 the '_' has a digit on each side; _1, 1_ and 1__0 fail. An empty text passes, so
  // callers test for missing digits themselves.
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] != '_') continue;
    if (i == 0 || i + 1 == digits.size() || !isDigitOf(digits[i - 1]) || !isDigitOf(digits[i + 1]))
      return false;
  }
  return true;
}

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isBin(char c) { return c == '0' || c == '1'; }

std::string withoutUnderscores(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t)
    if (c != '_') out.push_back(c);
  return out;
}

std::string outOfRange(std::string_view text, const char* range) {
  return std::string(text) + " is out of range for " + range;
}

// At "0x", "0o" or "0b".
Value scanBasedInteger(Scanner& s) {
  const size_t start = s.pos();
  const char kind = static_cast<char>(s.peek(1));
  int base;
  bool (*isDigitOf)(char);
  const char* name;
  switch (kind) {
    case 'x': base = 16, isDigitOf = isHex, name = "not a hexidecimal number: '"; break;
    case 'o': base = 8, isDigitOf = isOct, name = "not an octal number: '"; break;
    // scanScalar calls this for x, o and b alone, so the default case is b.
    default: base = 2, isDigitOf = isBin, name = "not a binary number: '"; break;
  }
  s.advance(2);
  const size_t digitsStart = s.pos();
  for (int c = s.peek(); isBareKeyChar(c); c = s.peek()) {
    if (c != '_' && c != '-' && !isDigitOf(static_cast<char>(c))) {
      Scanner::failAt(start, name + std::string(s.slice(start, s.pos())) + static_cast<char>(c) + "'");
    }
    // '-' is a bare-key character but ends the number: 0x1-2 yields 1 and leaves '-' for the
    // caller.
    if (c == '-') break;
    s.advance();
  }
  const std::string_view digits = s.slice(digitsStart, s.pos());
  const std::string_view text = s.slice(start, s.pos());
  if (digits.empty()) {
    if (s.peek() == kEnd) s.fail("unexpected EOF");
    s.fail("expected a digit but got " + s.quotedChar());
  }
  if (!underscoresOk(digits, isDigitOf)) {
    Scanner::failAt(start, "Invalid integer " + base::quote(text) + ": underscores must be surrounded by digits");
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c == '_') continue;
    // Setting bit 0x20 makes a letter lower case: 'F' becomes 'f', which gives 5 + 10 = 15.
    const int d = isDec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // Tested before the multiplication, so value cannot wrap. 0x7FFFFFFFFFFFFFFF passes; for
    // 0x8000000000000000 value is 2^59 at the last digit, above the bound of 2^59 - 1, and it
    // fails.
    if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
      Scanner::failAt(start, outOfRange(text, "int64"));
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  Value v;
  v.type = Type::Integer;
  v.integer = static_cast<int64_t>(value);
  return v;
}

// The text must have a digit after any sign; scanScalar checks this before it calls scanDecimal.
Value decimalInteger(size_t start, std::string_view text) {
  const bool negative = text[0] == '-';
  const std::string_view body = (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  if (!underscoresOk(body, isDec)) {
    Scanner::failAt(start, "Invalid integer " + base::quote(text) + ": underscores must be surrounded by digits");
  }
  const std::string digits = withoutUnderscores(body);
  // A lone 0 passes, signed or not. 007 and 0_1 fail, the latter because its underscore is already
  // gone.
  if (digits.size() > 1 && digits[0] == '0') {
    Scanner::failAt(start, "Invalid integer " + base::quote(text) + ": cannot have leading zeroes");
  }
  // Accumulated as a magnitude so that the most negative value fits.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t value = 0;
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // For a last digit of 8 and no minus sign the bound is 922337203685477579, so
    // 9223372036854775808 fails. With a minus sign limit is one higher and the same digits pass.
    if (value > (limit - d) / 10) Scanner::failAt(start, outOfRange(text, "int64"));
    value = value * 10 + d;
  }
  Value v;
  v.type = Type::Integer;
  // The subtraction is unsigned, so it is defined even for 2^63, which becomes the smallest
  // int64_t.
  v.integer = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return v;
}

Value decimalFloat(size_t start, std::string_view text) {
  const auto invalid = [&] { Scanner::failAt(start, "invalid float: '" + std::string(text) + "'"); };
  const std::string_view body = (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
  const size_t e = body.find_first_of("eE");
  // Without an exponent e is npos and the mantissa is the whole body; dot works the same way for
  // intPart.
  const std::string_view mantissa = body.substr(0, e);
  std::string_view exponent = e == std::string_view::npos ? std::string_view() : body.substr(e + 1);
  if (e != std::string_view::npos && exponent.find_first_of("eE.") != std::string_view::npos) invalid();
  const size_t dot = mantissa.find('.');
  if (dot != std::string_view::npos && mantissa.find('.', dot + 1) != std::string_view::npos) invalid();
  // The body starts with a digit, so only the side after the dot needs a test: 1. and 1.e5 and
  // 1._5 fail here.
  if (dot != std::string_view::npos && (dot + 1 == mantissa.size() || !isDec(mantissa[dot + 1]))) {
    Scanner::failAt(start, "Invalid float " + base::quote(text) + ": '.' must be followed by one or more digits");
  }
  if (e != std::string_view::npos) {
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    if (exponent.empty()) invalid();
  }
  const std::string_view intPart = mantissa.substr(0, dot);
  if (!underscoresOk(intPart, isDec) ||
      (dot != std::string_view::npos && !underscoresOk(mantissa.substr(dot + 1), isDec)) ||
      !underscoresOk(exponent, isDec)) {
    Scanner::failAt(start, "Invalid float " + base::quote(text) + ": underscores must be surrounded by digits");
  }
  const std::string intDigits = withoutUnderscores(intPart);
  if (intDigits.size() > 1 && intDigits[0] == '0') {
    Scanner::failAt(start, "Invalid float " + base::quote(text) + ": cannot have leading zeroes");
  }
  // std::from_chars accepts a leading '-' but neither a leading '+' nor underscores.
  const std::string plain = withoutUnderscores(text[0] == '+' ? text.substr(1) : text);
  double d = 0;
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), d);
  // std::from_chars reports too large and too small with the same code, so the size is judged from
  // the count of integer digits and the written exponent: 12e-400 gives 1 - 400 = -399 and becomes
  // zero, 1e400 gives 400 and fails.
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent is zero; too large is refused.
    long exp10 = static_cast<long>(intDigits.size()) - 1;
    if (!exponent.empty()) {
      // Saturated: only the sign of the total matters here.
      long exp = 0;
      // Digits stop counting once exp reaches 100000000, so it stays below 1000000000 and fits a
      // 32-bit long.
      for (char c : exponent)
        if (c != '_' && exp < 100000000) exp = exp * 10 + (c - '0');
      // exponent has lost its sign by now, so the sign is read from body again.
      exp10 += body[e + 1] == '-' ? -exp : exp;
    }
    if (exp10 >= 0) Scanner::failAt(start, outOfRange(text, "float64"));
    d = text[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != plain.data() + plain.size()) {
    Scanner::failAt(start, "Invalid float value: " + base::quote(text));
  }
  return floatValue(d);
}

// month indexes the table and must be 1 to 12. February has 29 days in 2024 and 2000, but 28 in
// 1900, which 100 divides and 400 does not.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Reads exactly n digits at t[p..].
template <class T>
bool digitsAt(std::string_view t, size_t& p, size_t n, T& out) {
  // On failure p and out keep their old values.
  if (p + n > t.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDec(t[p + i])) return false;
    v = v * 10 + (t[p + i] - '0');
  }
  out = static_cast<T>(v);
  p += n;
  return true;
}

bool parseTime(std::string_view t, size_t& p, DateTime& dt) {
  if (!digitsAt(t, p, 2, dt.hour) || p >= t.size() || t[p++] != ':') return false;
  if (!digitsAt(t, p, 2, dt.minute) || p >= t.size() || t[p++] != ':') return false;
  if (!digitsAt(t, p, 2, dt.second)) return false;
  // A second of 60 is refused, so a leap second cannot be written.
  if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return false;
  if (p < t.size() && t[p] == '.') {
    ++p;
    const size_t from = p;
    while (p < t.size() && isDec(t[p])) ++p;
    if (p == from) return false;
    int nanos = 0;
    // Missing digits count as 0 and those after the ninth are dropped: .5 gives 500000000 and
    // .1234567899 gives 123456789.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (from + i < p ? t[from + i] - '0' : 0);
    dt.nanosecond = nanos;
  }
  return true;
}

// Strict RFC 3339 forms: date, time, date and time, date and time with
// offset; the separator may be 'T', 't' or a blank.
bool parseDateTime(std::string_view t, Value& v) {
  DateTime dt{};
  size_t p = 0;
  // A ':' in third place marks a time, since a date begins with four digits.
  if (t.size() >= 3 && t[2] == ':') {
    if (!parseTime(t, p, dt) || p != t.size()) return false;
    v.type = Type::LocalTime;
    v.datetime = dt;
    return true;
  }
  if (!digitsAt(t, p, 4, dt.year) || p >= t.size() || t[p++] != '-') return false;
  if (!digitsAt(t, p, 2, dt.month) || p >= t.size() || t[p++] != '-') return false;
  if (!digitsAt(t, p, 2, dt.day)) return false;
  // The month's range must be tested before daysIn uses it as an index; || stops at the first true
  // part.
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > daysIn(dt.year, dt.month)) return false;
  if (p == t.size()) {
    v.type = Type::LocalDate;
    v.datetime = dt;
    return true;
  }
  if (t[p] != 'T' && t[p] != 't' && t[p] != ' ') return false;
  ++p;
  if (!parseTime(t, p, dt)) return false;
  if (p == t.size()) {
    v.type = Type::LocalDateTime;
    v.datetime = dt;
    return true;
  }
  if (t[p] == 'Z' || t[p] == 'z') {
    // Keeps a written Z apart from +00:00, which sets offsetMinutes instead.
    dt.utcZ = true;
    ++p;
  } else if (t[p] == '+' || t[p] == '-') {
    const int sign = t[p] == '-' ? -1 : 1;
    ++p;
    int h, m;
    if (!digitsAt(t, p, 2, h) || p >= t.size() || t[p++] != ':' || !digitsAt(t, p, 2, m)) return false;
    if (h > 23 || m > 59) return false;
    // -07:30 gives -1 * (7 * 60 + 30) = -450. The largest offset, 23:59, is 1439 minutes, so
    // int16_t is wide enough.
    dt.offsetMinutes = static_cast<int16_t>(sign * (h * 60 + m));
  } else {
    return false;
  }
  if (p != t.size()) return false;
  v.type = Type::OffsetDateTime;
  v.datetime = dt;
  return true;
}

bool isDateTimeChar(int c) {
  return isDigit(c) || c == '-' || c == ':' || c == '.' || c == '+' || c == 'T' || c == 't' || c == 'Z' ||
         c == 'z';
}

// Gathers characters loosely and leaves the checks to parseDateTime, so that the message can quote
// the whole token.
Value scanDateTime(Scanner& s) {
  const size_t start = s.pos();
  // A date is ten characters long, so a blank at offset 10 joins the token when a digit follows.
  // Before a comment it ends the token, and the value is a plain date.
  for (;;) {
    const int c = s.peek();
    if (isDateTimeChar(c)) {
      s.advance();
    } else if (c == ' ' && s.pos() - start == 10 && isDigit(s.peek(1))) {
      s.advance();  // the blank between a date and a time
    } else {
      break;
    }
  }
  const std::string_view text = s.slice(start, s.pos());
  Value v;
  if (!parseDateTime(text, v)) Scanner::failAt(start, "Invalid TOML Datetime: " + base::quote(text) + ".");
  return v;
}

// The caller has already seen a digit at the position itself. 07: is taken for a time and 1979-
// for a date.
bool looksLikeDateTime(const Scanner& s) {
  if (isDigit(s.peek(1)) && s.peek(2) == ':') return true;
  return isDigit(s.peek(1)) && isDigit(s.peek(2)) && isDigit(s.peek(3)) && s.peek(4) == '-';
}

// Finds the extent of the number and whether it is a float. A text such as 1.2.3 is gathered whole
// here and refused by decimalFloat.
Value scanDecimal(Scanner& s) {
  const size_t start = s.pos();
  if (s.peek() == '+' || s.peek() == '-') s.advance();
  bool isFloat = false;
  for (;;) {
    const int c = s.peek();
    if (isDigit(c) || c == '_') {
      s.advance();
    } else if (c == '.') {
      isFloat = true;
      s.advance();
    } else if (c == 'e' || c == 'E') {
      isFloat = true;
      s.advance();
      // A sign inside the number is taken only straight after the e, so 1e-5 is one token while
      // 1-5 stops at the '-'.
      if (s.peek() == '+' || s.peek() == '-') s.advance();
    } else {
      break;
    }
  }
  const std::string_view text = s.slice(start, s.pos());
  return isFloat ? decimalFloat(start, text) : decimalInteger(start, text);
}

}  // namespace

Value scanScalar(Scanner& s) {
  const size_t start = s.pos();
  const int c = s.peek();
  if (c == '+' || c == '-') {
    const int next = s.peek(1);
    if (next == 'i' || next == 'n') {
      s.advance();
      const std::string_view word = scanWord(s);
      if (word == "inf") return floatValue(c == '-' ? -INFINITY : INFINITY);
      if (word == "nan") return floatValue(c == '-' ? -NAN : NAN);
      Scanner::failAt(start, "Invalid float value: " + base::quote(s.slice(start, s.pos())));
    }
    if (next == '.') s.fail("floats must start with a digit, not '.'");
    if (next == kEnd) {
      s.advance();
      s.fail("unexpected EOF");
    }
    if (!isDigit(next)) {
      // Stepping over the sign first makes the failure point at the character that is wrong.
      s.advance();
      s.fail("expected a digit but got " + s.quotedChar());
    }
    const int kind = s.peek(2);
    // Must come before scanDecimal, which would read +0x1F as 0 and stop at the x.
    if (next == '0' && (kind == 'x' || kind == 'o' || kind == 'b')) {
      s.fail("cannot use sign with non-decimal numbers: '" + std::string(1, static_cast<char>(c)) + "0" +
             static_cast<char>(kind) + "'");
    }
    return scanDecimal(s);
  }
  if (isDigit(c)) {
    const int kind = s.peek(1);
    if (c == '0' && (kind == 'x' || kind == 'o' || kind == 'b')) return scanBasedInteger(s);
    // Must come before scanDecimal, which would read 1979-05-27 as the integer 1979.
    if (looksLikeDateTime(s)) return scanDateTime(s);
    return scanDecimal(s);
  }
  // The whole word is taken before comparing, so truex is refused rather than read as true with an
  // x left over.
  const std::string_view word = scanWord(s);
  if (word == "true" || word == "false") {
    Value v;
    v.type = Type::Boolean;
    v.boolean = word == "true";
    return v;
  }
  if (word == "inf") return floatValue(INFINITY);
  if (word == "nan") return floatValue(NAN);
  Scanner::failAt(start, "expected value but found " + base::quote(word) + " instead");
}

}  // namespace pkg::toml::detail
