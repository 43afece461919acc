// Lexical paths: joined and cleaned as text, symbolic links never resolved.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base::path {

// Collapses repeated separators, drops "." elements, cancels "name/..",
// drops ".." directly under the root, removes trailing separators; an
// empty result becomes ".".
std::string clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives "".
std::string join(std::initializer_list<std::string_view> elems);

// Last element after trailing separators are removed ("." for "", "/" for
// all separators).
std::string base(std::string_view p);

// Everything but the last element, cleaned.
std::string dir(std::string_view p);

bool isAbs(std::string_view p);

// p made absolute against the working directory, then cleaned.
std::string absolute(std::string_view p);

}  // namespace base::path
