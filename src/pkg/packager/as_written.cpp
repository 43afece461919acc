#include "pkg/packager/detail/decoders.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/format.h"
#include "base/text.h"

namespace pkg::packager::detail {

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view doc) : p_(doc.data()), end_(doc.data() + doc.size()) {}

  bool atEnd() const { return p_ == end_; }

  bool literal(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  // A basic string on one line, into out unless it is null.
  bool text(std::string* out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (out) out->clear();
    const char* run = p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if ((c >= 0x20 && c < 0x7F && c != '"' && c != '\\') || c == '\t') {
        ++p_;
      } else if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      } else if (c == '\\') {
        if (out) out->append(run, p_);
        if (!escape(out)) return false;
        run = p_;
      } else if (c >= 0x80) {
        // Exactly the UTF-8 the TOML decoder accepts.
        size_t n;
        if (base::decodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)), &n) == base::kInvalidRune)
          return false;
        p_ += n;
      } else {
        return false;  // a control character or a line break
      }
    }
    return false;
  }

  // "[]" or "[" text (", " text)* "]", into out unless it is null; with
  // keep, only the items it says yes to.
  bool list(std::vector<std::string>* out, const std::function<bool(std::string_view)>* keep = nullptr) {
    if (out && keep && *keep) {
      out->clear();
      if (!literal("[")) return false;
      if (literal("]")) return true;
      // Each item into one reused buffer: most are looked at and dropped.
      for (;;) {
        if (!text(&item_)) return false;
        if ((*keep)(item_)) out->push_back(item_);
        if (literal("]")) return true;
        if (!literal(", ")) return false;
      }
    }
    if (out) out->clear();
    if (!literal("[")) return false;
    if (literal("]")) return true;
    if (out) {
      // At most one item per two quotes on the line: reserved once, so a
      // long list is not copied as it grows.
      const char* eol = static_cast<const char*>(std::memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
      out->reserve(static_cast<size_t>(std::count(p_, eol ? eol : end_, '"')) / 2);
    }
    for (;;) {
      if (out) out->emplace_back();
      if (!text(out ? &out->back() : nullptr)) return false;
      if (literal("]")) return true;
      if (!literal(", ")) return false;
    }
  }

 private:
  // At a backslash: the escapes the TOML decoder knows, nothing else.
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    char e;
    switch (*p_++) {
      case 'b': e = '\b'; break;
      case 't': e = '\t'; break;
      case 'n': e = '\n'; break;
      case 'f': e = '\f'; break;
      case 'r': e = '\r'; break;
      case '"': e = '"'; break;
      case '\\': e = '\\'; break;
      case 'u': return codePoint(4, out);
      case 'U': return codePoint(8, out);
      default: return false;
    }
    if (out) out->push_back(e);
    return true;
  }

  bool codePoint(int digits, std::string* out) {
    if (end_ - p_ < digits) return false;
    char32_t r = 0;
    for (int i = 0; i < digits; ++i) {
      const int h = base::hexDigitValue(p_[i]);
      if (h < 0) return false;
      r = (r << 4) | static_cast<char32_t>(h);
    }
    if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    p_ += digits;
    if (out) base::appendUtf8(*out, r);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string item_;
};

}  // namespace

bool decodeAsWritten(std::string_view doc, PkgInfo& out, const RecordParts& keep) {
  Cursor c(doc);
  return c.literal("name = ") && c.text(&out.Name) && c.literal("\nversion = ") && c.text(&out.Version) &&
         c.literal("\ndescription = ") && c.text(&out.Description) && c.literal("\ndependencies = ") &&
         c.list(keep.dependencies ? &out.Dependencies : nullptr) && c.literal("\nfiles = ") &&
         c.list(keep.files ? &out.Files : nullptr, &keep.keepFile) && c.literal("\ninstall_date = ") && c.text(&out.InstallDate) &&
         c.literal("\n") && c.atEnd();
}

}  // namespace pkg::packager::detail
