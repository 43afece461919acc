// The quoting verbs used by messages: %q, the single-character %q, %#q and
// %v of a list of texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \", other
// control bytes and invalid UTF-8 as \xNN, other non-printable code points
// as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// The text as output shows names, descriptions and messages: each C0
// control other than tab, DEL, each C1 control and each byte that is not
// valid UTF-8 in quote()'s escapes, without quotes; everything else (tab,
// backslash, other UTF-8) as it is. A line feed or an escape sequence in a
// name then cannot make a new line or reach the terminal.
std::string escapeControls(std::string_view s);
void appendEscapedControls(std::string& out, std::string_view s);

// One code point in single quotes with the same escapes (and \' for ').
std::string quoteRune(char32_t r);

// Back-quoted, unless the text holds a back quote, a control character
// other than tab, or invalid UTF-8: then as quote().
std::string backQuote(std::string_view s);

// "[a b c]".
std::string listV(const std::vector<std::string>& items);

// "[`a` `b`]": %#q of a list.
std::string listBackQuoted(const std::vector<std::string>& items);

// Whether a code point counts as printable for quoting.
bool isPrintable(char32_t r);

// Decodes one UTF-8 sequence at s[0..]; returns the code point and sets
// len, or returns 0xFFFFFFFF with len 1 for an invalid byte.
constexpr char32_t kInvalidRune = 0xFFFFFFFF;
char32_t decodeRune(std::string_view s, size_t* len);

void appendUtf8(std::string& out, char32_t r);

bool validUtf8(std::string_view s);

}  // namespace base
