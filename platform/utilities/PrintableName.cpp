/*
 * Escapes a client's name byte by byte for display, optionally cut at a byte limit.
 */
#include "PrintableName.h"

std::string PrintableClientName(const std::string& name) { return PrintableClientName(name, name.size()); }

std::string PrintableClientName(const std::string& name, size_t limit) {
  // A limit at or above the name's length keeps the whole name and adds no suffix.
  const size_t shown = name.size() < limit ? name.size() : limit;
  std::string out;
  out.reserve(shown);
  for (size_t i = 0; i < shown; ++i) {
    const char c = name[i];
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == 0) {
      out += "\\0";
    } else if (byte < 0x20 || byte == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  // A 300-byte name with limit 200 shows its first 200 bytes, escaped, then "... (300
  // characters)".
  if (shown < name.size()) out += "... (" + std::to_string(name.size()) + " characters)";
  return out;
}
