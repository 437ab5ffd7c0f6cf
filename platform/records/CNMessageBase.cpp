/*
 * Holds a message as a namespace, an id and a map of fields keyed by position; each field is an
 * integer, a list of texts or a list of nested messages. The file converts a message to and from
 * an XML-like text. Messages appended to a list through appendlistobject may stay in a compact
 * byte form (CNPacked) until the list is read, when Unpack turns them into objects, and
 * SerializeMessage writes packed and made messages alike. CNMessageParser reads text into a fresh
 * message, and unserialize takes its fields only when the whole text parsed and the kind matched.
 * Copies duplicate all fields.
 */
#include "CNMessageBase.h"

#include "CNMessageTags.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "FXLogWriter.h"

struct CNMessageField {
  enum Type { kInt64, kStrings, kObjects };

  // The field number written to the text. The position, which keys the map, is separate, and the
  // parser sets the number to the position when the text gives none.
  int field = 0;
  Type type = kInt64;
  int64_t number = 0;
  std::vector<std::string> strings;
  std::vector<CNMessageBase> objects;
  // kObjects only: messages appended packed (CNPacked below), after those
  // in `objects`; while any are packed, `objects` is empty.
  std::string packed;
  size_t packedCount = 0;  // the messages in `packed`
};

struct CNMessageFields {
  // Ordered by position, so the text lists fields in ascending position order.
  std::map<int, CNMessageField> byPosition;
};

namespace {

// ParseMessage checks depth before recursing. The outer message is depth 0, so a message nested 33
// lists deep is refused.
const int kMaxDepth = 32;  // nesting of message lists a text may have

// Escapes the four markup characters and writes control bytes as decimal references (a tab becomes
// "&#9;"), which ParseText turns back into the same byte. Bytes from 0x80 up pass unchanged.
void AppendEscaped(const std::string& raw, std::string* out) {
  for (char c : raw) {
    unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      default:
        if (b < 0x20 || b == 0x7f)
          *out += "&#" + std::to_string(b) + ";";
        else
          *out += c;
    }
  }
}

const char* TypeName(CNMessageField::Type type) {
  switch (type) {
    case CNMessageField::kInt64:
      return "int64";
    case CNMessageField::kStrings:
      return "strings";
    case CNMessageField::kObjects:
      break;
  }
  return "objects";
}

void SerializeMessage(const CNMessageBase& message, const CNMessageFields& fields,
                      std::string* out);

// The packed form of appended messages, one after the other: namespace, id
// and field count, then per field (by position) its position, field number,
// kind (0 integer, 1 text) and value (an integer zigzagged; a text's length,
// then its bytes); every number a base-128 varint.
namespace CNPacked {

// Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// AC 02.
void PutVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

uint64_t GetVarint(const std::string& in, size_t* at) {
  uint64_t value = 0;
  // Stops at a byte without the top bit, at the end of the input, or after ten bytes, since shifts
  // 0 to 63 in steps of 7 are ten.
  for (int shift = 0; *at < in.size() && shift < 64; shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(in[(*at)++]);
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
  }
  return value;
}

void Append(int nameSpace, int messageId, const CNMessageBase::PackedField* fields, size_t count, std::string* out) {
  std::vector<const CNMessageBase::PackedField*> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // The later of two fields at one position replaces the earlier.
    bool replaced = false;
    // A repeated position keeps its first slot, but the slot now points at the latest field, so
    // the result has one entry per position.
    for (const CNMessageBase::PackedField*& kept : order)
      if (kept->position == fields[i].position) {
        kept = &fields[i];
        replaced = true;
      }
    if (!replaced) order.push_back(&fields[i]);
  }
  std::sort(order.begin(), order.end(),
            [](const CNMessageBase::PackedField* a, const CNMessageBase::PackedField* b) { return a->position < b->position; });
  // Namespace, id, positions and field numbers are cast to uint32 first, so a negative value takes
  // five bytes; Read casts it back to int.
  PutVarint(static_cast<uint32_t>(nameSpace), out);
  PutVarint(static_cast<uint32_t>(messageId), out);
  PutVarint(order.size(), out);
  for (const CNMessageBase::PackedField* f : order) {
    PutVarint(static_cast<uint32_t>(f->position), out);
    PutVarint(static_cast<uint32_t>(f->field), out);
    // The kind is one raw byte, not a varint.
    out->push_back(f->text ? 1 : 0);
    if (f->text) {
      PutVarint(f->text->size(), out);
      out->append(*f->text);
    } else {
      // Zigzag keeps small negatives short: 0, -1, 1 and -2 become 0, 1, 2 and 3.
      PutVarint((static_cast<uint64_t>(f->number) << 1) ^ static_cast<uint64_t>(f->number >> 63), out);
    }
  }
}

// One field as read back.
struct Field {
  int position = 0;
  int field = 0;
  bool isText = false;
  int64_t number = 0;
  size_t textAt = 0;  // into the packed bytes
  size_t textSize = 0;
};

// Reads the message at `*at` (written by Append, so well formed) and moves
// past it.
void Read(const std::string& in, size_t* at, int* nameSpace, int* messageId, std::vector<Field>* fields) {
  *nameSpace = static_cast<int>(GetVarint(in, at));
  *messageId = static_cast<int>(GetVarint(in, at));
  // The vector is resized rather than rebuilt, so callers reuse one across messages.
  fields->resize(GetVarint(in, at));
  for (Field& f : *fields) {
    f.position = static_cast<int>(GetVarint(in, at));
    f.field = static_cast<int>(GetVarint(in, at));
    // The text is not copied; only its offset and size are kept, so the bytes must stay in `in`
    // while the Field is used.
    f.isText = in[(*at)++] != 0;
    if (f.isText) {
      f.textSize = GetVarint(in, at);
      f.textAt = *at;
      *at += f.textSize;
    } else {
      const uint64_t zigzag = GetVarint(in, at);
      // ~(zigzag & 1) + 1 is 0 or all ones, so an odd value flips the halved bits: 3 gives 1 ^ -1,
      // which is -2.
      f.number = static_cast<int64_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
    }
  }
}

}  // namespace CNPacked

}  // namespace

// Reads the text form. A friend of CNMessageBase so it can fill a message's
// namespace and id.
class CNMessageParser {
 public:
  // The parser holds a reference to the text, so the text must outlive the parser.
  explicit CNMessageParser(const std::string& text) : m_text(text), m_pos(0) {}

  // The whole text: an optional declaration, one message, nothing after it.
  bool ParseDocument(CNMessageBase* out) {
    SkipSpace();
    if (Peek("<?xml")) {
      // The declaration's content is skipped unread, up to the first "?>".
      size_t end = m_text.find("?>", m_pos);
      if (end == std::string::npos) return Fail("unterminated declaration");
      m_pos = end + 2;
      SkipSpace();
    }
    if (!ParseMessage(out, 0)) return false;
    SkipSpace();
    if (m_pos != m_text.size()) return Fail("text after the message");
    return true;
  }

  const std::string& error() const { return m_error; }
  size_t position() const { return m_pos; }

 private:
  typedef std::map<std::string, std::string> Attributes;

  bool Fail(const std::string& what) {
    // Only the first failure is kept. Callers that fail again after a nested failure, as
    // ParseField does after ParseText, do not overwrite the more precise cause.
    if (m_error.empty()) m_error = what;
    return false;
  }

  bool Peek(const char* literal) const {
    return m_text.compare(m_pos, std::strlen(literal), literal) == 0;
  }

  bool Consume(const char* literal) {
    if (!Peek(literal)) return false;
    m_pos += std::strlen(literal);
    return true;
  }

  void SkipSpace() {
    while (m_pos < m_text.size() &&
           (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' ||
            m_text[m_pos] == '\r'))
      ++m_pos;
  }

  // Decodes text up to (not including) `stop`.
  bool ParseText(char stop, std::string* out) {
    out->clear();
    // Stops at `stop` without consuming it; the caller steps past it. A raw '<' other than the
    // stop is refused, so markup cannot start inside text.
    while (m_pos < m_text.size() && m_text[m_pos] != stop) {
      char c = m_text[m_pos];
      if (c == '<') return Fail("'<' inside text");
      if (c != '&') {
        *out += c;
        ++m_pos;
        continue;
      }
      size_t end = m_text.find(';', m_pos);
      // A reference must end within eight characters of the '&', so its name is at most seven
      // long; a missing ';' fails.
      if (end == std::string::npos || end - m_pos > 8) return Fail("bad character reference");
      std::string name = m_text.substr(m_pos + 1, end - m_pos - 1);
      m_pos = end + 1;
      if (name == "amp") {
        *out += '&';
      } else if (name == "lt") {
        *out += '<';
      } else if (name == "gt") {
        *out += '>';
      } else if (name == "quot") {
        *out += '"';
      } else if (name == "apos") {
        *out += '\'';
      } else if (name.size() >= 2 && name[0] == '#') {
        bool hex = name[1] == 'x' || name[1] == 'X';
        std::string digits = name.substr(hex ? 2 : 1);
        if (digits.empty()) return Fail("bad character reference");
        char* endp = nullptr;
        unsigned long v = std::strtoul(digits.c_str(), &endp, hex ? 16 : 10);
        // A numeric reference must name one byte, 0 to 255, in decimal or in hex after "x";
        // "&#256;" fails.
        if (*endp != '\0' || v > 255) return Fail("bad character reference");
        *out += static_cast<char>(v);
      } else {
        return Fail("unknown entity");
      }
    }
    // Running out of text before `stop` is a failure, so the caller can always step past the stop.
    if (m_pos >= m_text.size()) return Fail("unexpected end of text");
    return true;
  }

  bool ParseName(std::string* name) {
    size_t start = m_pos;
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      // A name starts with a letter or '_'; digits, '-' and '.' are allowed only after the first
      // character.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                (m_pos > start && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
      if (!ok) break;
      ++m_pos;
    }
    if (m_pos == start) return Fail("name expected");
    name->assign(m_text, start, m_pos - start);
    return true;
  }

  // After "<Element": attributes up to ">" or "/>".
  bool ParseAttributes(Attributes* attributes, bool* empty) {
    for (;;) {
      SkipSpace();
      if (Consume("/>")) {
        *empty = true;
        return true;
      }
      if (Consume(">")) {
        *empty = false;
        return true;
      }
      std::string name, value;
      if (!ParseName(&name)) return false;
      SkipSpace();
      if (!Consume("=")) return Fail("'=' expected");
      SkipSpace();
      if (!Consume("\"")) return Fail("'\"' expected");
      if (!ParseText('"', &value)) return false;
      // Steps past the closing quote where ParseText stopped.
      ++m_pos;
      // Two values of one attribute say two things of one tag: neither is
      // taken.
      if (!attributes->emplace(name, value).second) return Fail("attribute " + name + " given twice");
    }
  }

  bool IntegerAttribute(const Attributes& attributes, const char* name, int64_t* out) {
    auto it = attributes.find(name);
    if (it == attributes.end()) return Fail("attribute missing");
    return ParseInteger(it->second, out);
  }

  // The 32-bit numbers of the text form: a value that does not fit is
  // refused rather than cut to one that may match another.
  bool Int32Attribute(const Attributes& attributes, const char* name, int* out) {
    int64_t wide = 0;
    if (!IntegerAttribute(attributes, name, &wide)) return false;
    // "4294967296" parses as an int64 but fails here.
    if (wide < INT32_MIN || wide > INT32_MAX) return Fail("32-bit integer expected");
    *out = static_cast<int>(wide);
    return true;
  }

  bool ParseInteger(const std::string& text, int64_t* out) {
    if (text.empty()) return Fail("integer expected");
    // errno is cleared first so that ERANGE from strtoll shows an overflow. The whole text must be
    // consumed, so "12x" and "12 " fail, while strtoll accepts a leading space and a sign.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return Fail("integer expected");
    *out = v;
    return true;
  }

  bool ParseMessage(CNMessageBase* out, int depth) {
    if (depth > kMaxDepth) return Fail("messages nested too deep");
    if (!Consume("<CNMessage")) return Fail("<CNMessage> expected");
    Attributes attributes;
    bool empty = false;
    int ns = 0, id = 0;
    // Only ns and id are required; any other attribute of the message is ignored.
    if (!ParseAttributes(&attributes, &empty) || !Int32Attribute(attributes, "ns", &ns) ||
        !Int32Attribute(attributes, "id", &id))
      return false;
    out->m_iNamespace = ns;
    out->m_iMessageId = id;
    // Fields `out` already holds are dropped before the children are read.
    out->m_pFields->byPosition.clear();
    if (empty) return true;
    for (;;) {
      SkipSpace();
      if (Consume("</CNMessage>")) return true;
      if (!ParseField(out, depth)) return false;
    }
  }

  bool ParseField(CNMessageBase* message, int depth) {
    if (!Consume("<Field")) return Fail("<Field> expected");
    Attributes attributes;
    bool empty = false;
    int position = 0, fieldNumber = 0;
    if (!ParseAttributes(&attributes, &empty) || !Int32Attribute(attributes, "position", &position))
      return false;
    // Without a "field" attribute, the field number is the position.
    fieldNumber = position;
    if (attributes.count("field") && !Int32Attribute(attributes, "field", &fieldNumber))
      return false;
    CNMessageField field;
    field.field = fieldNumber;
    // A missing type inserts an empty value into the local attributes map, which then fails as an
    // unknown type.
    const std::string& type = attributes["type"];
    if (type == "int64") {
      std::string text;
      // An integer field cannot be an empty element. Its text is trimmed of surrounding whitespace
      // before parsing.
      if (empty || !ParseText('<', &text)) return Fail("integer expected");
      size_t first = text.find_first_not_of(" \t\r\n");
      size_t last = text.find_last_not_of(" \t\r\n");
      if (first == std::string::npos || !ParseInteger(text.substr(first, last - first + 1),
                                                      &field.number))
        return false;
      field.type = CNMessageField::kInt64;
      if (!Consume("</Field>")) return Fail("</Field> expected");
    } else if (type == "strings") {
      field.type = CNMessageField::kStrings;
      // An empty Field element of a list type gives an empty list, and "<String/>" adds an empty
      // text.
      while (!empty) {
        SkipSpace();
        if (Consume("</Field>")) break;
        std::string value;
        if (Consume("<String/>")) {
          field.strings.push_back(value);
          continue;
        }
        if (!Consume("<String>") || !ParseText('<', &value) || !Consume("</String>"))
          return Fail("<String> expected");
        field.strings.push_back(value);
      }
    } else if (type == "objects") {
      field.type = CNMessageField::kObjects;
      while (!empty) {
        SkipSpace();
        if (Consume("</Field>")) break;
        CNMessageBase entry;
        if (!ParseMessage(&entry, depth + 1)) return false;
        field.objects.push_back(entry);
      }
    } else {
      return Fail("unknown field type");
    }
    // The error can name the message because ParseMessage set its namespace and id before reading
    // its fields.
    if (!message->m_pFields->byPosition.emplace(position, std::move(field)).second)
      return Fail("field position " + std::to_string(position) + " given twice in message " +
                  std::to_string(message->m_iNamespace) + ":" + std::to_string(message->m_iMessageId));
    return true;
  }

  const std::string& m_text;
  size_t m_pos;
  std::string m_error;
};

CNMessageBase::CNMessageBase(int nameSpace, int messageId)
    : m_iNamespace(nameSpace), m_iMessageId(messageId), m_pFields(new CNMessageFields) {}

CNMessageBase::CNMessageBase(const CNMessageBase& other)
    : m_iNamespace(other.m_iNamespace),
      m_iMessageId(other.m_iMessageId),
      m_pFields(new CNMessageFields(*other.m_pFields)) {}

CNMessageBase& CNMessageBase::operator=(const CNMessageBase& other) {
  if (this != &other) {
    // The copy is made before anything changes, so a failed allocation leaves this message as it
    // was.
    std::unique_ptr<CNMessageFields> copy(new CNMessageFields(*other.m_pFields));
    m_iNamespace = other.m_iNamespace;
    m_iMessageId = other.m_iMessageId;
    m_pFields.swap(copy);
  }
  return *this;
}

CNMessageBase::~CNMessageBase() {}

int CNMessageBase::setint64(int position, int field, int64_t value, uint32_t, uint32_t) {
  CNMessageField entry;
  entry.field = field;
  entry.type = CNMessageField::kInt64;
  entry.number = value;
  // Replaces whatever field the position held, of any kind, lists included. The two trailing
  // arguments are unused.
  m_pFields->byPosition[position] = entry;
  return 0;
}

int64_t CNMessageBase::getint64(int position, int, uint32_t, uint32_t) const {
  auto it = m_pFields->byPosition.find(position);
  // An absent field and a field of another kind both give 0, which looks like a stored 0;
  // findint64 tells them apart.
  if (it == m_pFields->byPosition.end() || it->second.type != CNMessageField::kInt64) return 0;
  return it->second.number;
}

bool CNMessageBase::findint64(int position, int, uint32_t, uint32_t, int64_t& value) const {
  auto it = m_pFields->byPosition.find(position);
  if (it == m_pFields->byPosition.end() || it->second.type != CNMessageField::kInt64) return false;
  value = it->second.number;
  return true;
}

bool CNMessageBase::isSet(int position) const {
  // True for a field of any kind, empty lists included.
  return m_pFields->byPosition.count(position) != 0;
}

namespace {

// Sets the fields of a list's message: a text where `textOf(field, scratch)`
// gives one, else the number.
template <typename Field, typename TextOf>
void FillListMessage(CNMessageBase& message, const Field* fields, size_t count, TextOf textOf) {
  // One scratch string serves every text field of the message.
  std::string scratch;
  for (size_t i = 0; i < count; ++i) {
    if (const std::string* text = textOf(fields[i], scratch))
      message.setstring(fields[i].position, fields[i].field, *text);
    else
      message.setint64(fields[i].position, fields[i].field, fields[i].number);
  }
}

// Turns a list's packed messages into message objects.
void Unpack(CNMessageField& list) {
  if (list.packed.empty()) return;
  std::vector<CNPacked::Field> fields;
  int nameSpace = 0, messageId = 0;
  list.objects.reserve(list.objects.size() + list.packedCount);  // a message copies deeply: no copies as the list grows
  size_t at = 0;
  while (at < list.packed.size()) {
    CNPacked::Read(list.packed, &at, &nameSpace, &messageId, &fields);
    list.objects.emplace_back(nameSpace, messageId);
    FillListMessage(list.objects.back(), fields.data(), fields.size(),
                    [&list](const CNPacked::Field& f, std::string& scratch) -> const std::string* {
                      if (!f.isText) return nullptr;
                      scratch.assign(list.packed, f.textAt, f.textSize);
                      return &scratch;
                    });
  }
  // Swapping with an empty string releases the buffer, which clear() would keep.
  std::string().swap(list.packed);
  list.packedCount = 0;
}

// The list field at `position` when it has `type` (its messages unpacked
// unless `keepPacked`); made anew (replacing a field of another type) when
// `create`; null otherwise.
CNMessageField* ListField(CNMessageFields& fields, int position, int field, CNMessageField::Type type, bool create,
                          bool keepPacked = false) {
  auto it = fields.byPosition.find(position);
  // An existing field of the right kind keeps its own field number; `field` is used only when the
  // entry is created.
  if (it != fields.byPosition.end() && it->second.type == type) {
    if (!keepPacked) Unpack(it->second);
    return &it->second;
  }
  if (!create) return nullptr;
  CNMessageField& entry = fields.byPosition[position];
  // A field of another kind at this position is reset entirely before its kind is set.
  entry = CNMessageField();
  entry.field = field;
  entry.type = type;
  return &entry;
}

}  // namespace

std::vector<std::string>* CNMessageBase::getliststring(int position, int field, uint32_t,
                                                       uint32_t, bool create) {
  CNMessageField* entry = ListField(*m_pFields, position, field, CNMessageField::kStrings, create);
  return entry ? &entry->strings : nullptr;
}

std::vector<CNMessageBase>* CNMessageBase::getlistobject(int position, int field, uint32_t,
                                                         uint32_t, bool create) {
  // Unpacks the list, so the caller sees every message in it as an object.
  CNMessageField* entry = ListField(*m_pFields, position, field, CNMessageField::kObjects, create);
  return entry ? &entry->objects : nullptr;
}

int CNMessageBase::appendlistobject(int position, int field, uint32_t, uint32_t, int nameSpace, int messageId,
                                    const PackedField* fields, size_t count) {
  // keepPacked leaves packed messages as they are. While the list has no made messages, new ones
  // go packed; once a read has unpacked it, later appends are made at once. Either way, the order
  // of appending is the order of the list.
  CNMessageField* list = ListField(*m_pFields, position, field, CNMessageField::kObjects, true, true);
  if (list->objects.empty()) {
    CNPacked::Append(nameSpace, messageId, fields, count, &list->packed);
    ++list->packedCount;
    return 0;
  }
  // Messages already made stay first: this one is made too, in place.
  list->objects.emplace_back(nameSpace, messageId);
  FillListMessage(list->objects.back(), fields, count,
                  [](const PackedField& f, std::string&) { return f.text; });
  return 0;
}

int CNMessageBase::reservelistobject(int position, int field, uint32_t, uint32_t, size_t bytes) {
  CNMessageField* list = ListField(*m_pFields, position, field, CNMessageField::kObjects, true, true);
  // Reserving only helps a list still in packed form; a list of made messages is left alone.
  if (list->objects.empty()) list->packed.reserve(list->packed.size() + bytes);
  return 0;
}

CNMessageBase* CNMessageBase::getObjectAccessor(bool, bool, int position, int field, uint32_t tagId,
                                                uint32_t nameHash, int nameSpace, int messageId) {
  // The list is not created here, but its packed messages are unpacked. Only the first entry is
  // checked.
  std::vector<CNMessageBase>* list = getlistobject(position, field, tagId, nameHash, false);
  if (!list || list->empty()) return nullptr;
  CNMessageBase& nested = list->front();
  // A namespace of 0 accepts any namespace, as an id of 0 does below.
  if (nameSpace != 0 && nested.getNamespace() != nameSpace) return nullptr;
  if (messageId != 0 && nested.getMessageId() != messageId) return nullptr;
  return &nested;
}

int CNMessageBase::serialize(std::string& text, bool withDeclaration) const {
  text.clear();
  if (withDeclaration) text = "<?xml version=\"1.0\"?>";
  SerializeMessage(*this, *m_pFields, &text);
  return 0;
}

int CNMessageBase::unserialize(const std::string& text, std::string* problem) {
  // Parsing into a separate message leaves this one unchanged on any failure.
  CNMessageBase parsed;
  CNMessageParser parser(text);
  if (!parser.ParseDocument(&parsed)) {
    FX_LOG(2, "Malformed XML message at offset %zu: %s", parser.position(),
           parser.error().c_str());
    if (problem) *problem = parser.error() + " (at offset " + std::to_string(parser.position()) + ")";
    return CN_PARSE_MALFORMED;
  }
  // A message at 0:0 accepts text of any kind and takes that text's namespace and id.
  bool anyKind = m_iNamespace == 0 && m_iMessageId == 0;
  if (!anyKind && (parsed.m_iNamespace != m_iNamespace || parsed.m_iMessageId != m_iMessageId)) {
    const std::string what = "message " + std::to_string(parsed.m_iNamespace) + ":" +
                             std::to_string(parsed.m_iMessageId) + " where " + std::to_string(m_iNamespace) + ":" +
                             std::to_string(m_iMessageId) + " was expected";
    FX_LOG(2, "XML %s", what.c_str());
    if (problem) *problem = what;
    return CN_PARSE_OTHER_MESSAGE;
  }
  m_iNamespace = parsed.m_iNamespace;
  m_iMessageId = parsed.m_iMessageId;
  // Swapping moves the parsed fields in without copying them.
  m_pFields.swap(parsed.m_pFields);
  return CN_PARSE_OK;
}

namespace {

// Packed messages as SerializeMessage writes the same messages made as objects.
void SerializePacked(const std::string& packed, std::string* out) {
  std::vector<CNPacked::Field> fields;
  size_t at = 0;
  while (at < packed.size()) {
    int nameSpace = 0, messageId = 0;
    CNPacked::Read(packed, &at, &nameSpace, &messageId, &fields);
    *out += "<CNMessage ns=\"" + std::to_string(nameSpace) + "\" id=\"" + std::to_string(messageId) + "\">";
    for (const CNPacked::Field& f : fields) {
      *out += "<Field position=\"" + std::to_string(f.position) + "\" field=\"" + std::to_string(f.field) +
              "\" type=\"" + (f.isText ? "strings" : "int64") + "\">";
      if (f.isText) {
        *out += "<String>";
        AppendEscaped(packed.substr(f.textAt, f.textSize), out);
        *out += "</String>";
      } else {
        *out += std::to_string(f.number);
      }
      *out += "</Field>";
    }
    *out += "</CNMessage>";
  }
}

void SerializeMessage(const CNMessageBase& message, const CNMessageFields& fields,
                      std::string* out) {
  *out += "<CNMessage ns=\"" + std::to_string(message.getNamespace()) + "\" id=\"" +
          std::to_string(message.getMessageId()) + "\">";
  for (const auto& entry : fields.byPosition) {
    const CNMessageField& field = entry.second;
    *out += "<Field position=\"" + std::to_string(entry.first) + "\" field=\"" +
            std::to_string(field.field) + "\" type=\"" + TypeName(field.type) + "\">";
    switch (field.type) {
      case CNMessageField::kInt64:
        *out += std::to_string(field.number);
        break;
      case CNMessageField::kStrings:
        for (const std::string& s : field.strings) {
          *out += "<String>";
          AppendEscaped(s, out);
          *out += "</String>";
        }
        break;
      case CNMessageField::kObjects:
        // Made messages come before packed ones, the order Unpack gives them.
        for (const CNMessageBase& object : field.objects) {
          std::string inner;
          // Each nested message is serialized into its own string, which serialize clears, and is
          // then appended.
          object.serialize(inner, false);
          *out += inner;
        }
        SerializePacked(field.packed, out);
        break;
    }
    *out += "</Field>";
  }
  *out += "</CNMessage>";
}

}  // namespace

int CNMessageBase::setstring(int position, int field, const std::string& text, uint32_t tagId, uint32_t nameHash) {
  std::vector<std::string>* list = getliststring(position, field, tagId, nameHash, true);
  // A string field is a one-entry list; the call replaces a field of any other kind at this
  // position.
  list->assign(1, text);
  return 0;
}

const std::string& CNMessageBase::getstringByRef(int position, int field, uint32_t tagId, uint32_t nameHash) const {
  static const std::string kEmpty;
  // The const_cast is needed because the lookup goes through the non-const list accessor; with
  // create false, it adds no field.
  std::vector<std::string>* list =
      const_cast<CNMessageBase*>(this)->getliststring(position, field, tagId, nameHash, false);
  // The reference points into the message's field, or to a static empty string when there is none.
  return list && !list->empty() ? list->front() : kEmpty;
}

uint32_t CNMessageBase::getTagID() const {
  const CNMessageTag* tag = CNMessageTags::Find(m_iNamespace, m_iMessageId);
  // Without a registered tag, the namespace fills the top 8 bits and the id the low 24: namespace
  // 3 and id 5 give 0x03000005.
  return tag ? tag->tagId : (static_cast<uint32_t>(m_iNamespace) << 24) | (static_cast<uint32_t>(m_iMessageId) & 0xFFFFFF);
}

std::string CNMessageBase::getTagName() const {
  const CNMessageTag* tag = CNMessageTags::Find(m_iNamespace, m_iMessageId);
  // Without a registered tag, the name is made from the numbers, as "CNMessage_3_5".
  return tag ? tag->name : "CNMessage_" + std::to_string(m_iNamespace) + "_" + std::to_string(m_iMessageId);
}

std::string CNMessageBase::getstring(int position, int field, uint32_t tagId, uint32_t nameHash) const {
  std::vector<std::string>* list =
      const_cast<CNMessageBase*>(this)->getliststring(position, field, tagId, nameHash, false);
  // Returns a copy; getstringByRef avoids it.
  return list && !list->empty() ? list->front() : std::string();
}
