/*
 * Escapes byte by byte: bytes below 0x20 and DEL always, and U+0080..U+009F when written as their
 * two-byte UTF-8 form. A lone 0xc2, or one followed by any other byte, passes unchanged.
 */
#include "cli/printable.h"

namespace hlctl {

std::string Printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    switch (c) {
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      // Two lowercase hex digits, high nibble first: ESC (0x1b) becomes "\x1b".
      default: out += "\\x"; out += kHex[c >> 4]; out += kHex[c & 15];
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: written as the code point, which is what the two bytes stand for.
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PrintableLines(std::string_view text) {
  std::string out;
  for (size_t from = 0;;) {
    const size_t end = text.find('\n', from);
    std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    // Only a CR just before an LF is dropped; a CR in the last, unterminated piece is escaped as
    // "\r".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += Printable(line);
    if (end == std::string_view::npos) return out;
    out += '\n';
    from = end + 1;
  }
}

}  // namespace hlctl
