/*
 * Adds to each client file record the divider its record format needs before the record's bytes
 * are handed out. newRecord builds fresh records for a list from one template record, carrying its
 * attributes and two flags. getData adds the divider on its first call through prependDataWith or
 * appendDataWith and marks it added, so later calls return the same block. Both helpers work on
 * the base class's data block and 16-bit size and refuse growth past 65535 bytes.
 */
#include "VMSClientFileRecord.h"

#include <cstring>

#include "FXLogWriter.h"

namespace {

constexpr uint32_t kMaxDataSize = 0xFFFF;

// Bytes that already end an OpenVMS record: line feed, vertical tab, form feed.
const unsigned char recordEnds[] = {0x0A, 0x0B, 0x0C};

// A linear check over the three bytes of recordEnds.
bool IsRecordEnd(unsigned char byte) {
  for (unsigned char end : recordEnds)
    if (byte == end) return true;
  return false;
}

}  // namespace

VMSClientFileRecord::VMSClientFileRecord(unsigned long attributes)
    : ClClientFileRecord(),
      recordAttributes(attributes),
      needAddDivider(false),
      previousRecordHaveFVL(false),
      dividerAdded(false) {}

VMSClientFileRecord::~VMSClientFileRecord() {}

// dividerAdded is not copied, so each new record adds its own divider on its first getData.
ClClientFileRecord* VMSClientFileRecord::newRecord() const {
  FX_LOG(5, "new record with (needAddDivider:%d previousRecordHaveFVL:%d",
         static_cast<int>(needAddDivider), static_cast<int>(previousRecordHaveFVL));
  VMSClientFileRecord* record = new VMSClientFileRecord(recordAttributes);
  record->needAddDivider = needAddDivider;
  record->previousRecordHaveFVL = previousRecordHaveFVL;
  return record;
}

int VMSClientFileRecord::getData(char*& d, uint16_t& dSize) {
  FX_LOG(12, "getData with (needAddDivider:%d previousRecordHaveFVL:%d dividerAdded:%d",
         static_cast<int>(needAddDivider), static_cast<int>(previousRecordHaveFVL),
         static_cast<int>(dividerAdded));
  if (!dividerAdded) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.get());
    if (size > 2) FX_LOG(5, "  0x%02X 0x%02X 0x%02X", bytes[0], bytes[1], bytes[2]);
    // Sizes are worked out in 32 bits: the data may not outgrow its 16-bit size.
    const uint32_t oldSize = size;
    // Only the low four bits count: for example, attributes 0x26 select case 6.
    switch (recordAttributes & 0xF) {
      case 1:
        // An empty record has no record end of its own, so it gets one too.
        if (oldSize > 0 && IsRecordEnd(bytes[oldSize - 1])) break;
        // For example, a 65534-byte record cannot take "\r\n" and is refused as too large.
        if (oldSize + 2 > kMaxDataSize) return CLIENT_FILE_RECORD_TOO_LARGE;
        if (!appendDataWith("\r\n", 2)) return CLIENT_FILE_RECORD_NO_MEMORY;
        dividerAdded = true;
        break;
      case 2:
        if (oldSize + 1 > kMaxDataSize) return CLIENT_FILE_RECORD_TOO_LARGE;
        if (!prependDataWith("\r", 1)) return CLIENT_FILE_RECORD_NO_MEMORY;
        dividerAdded = true;
        break;
      case 4:
      case 5:
        if (oldSize + 1 > kMaxDataSize) return CLIENT_FILE_RECORD_TOO_LARGE;
        if (!prependDataWith("\n", 1)) return CLIENT_FILE_RECORD_NO_MEMORY;
        dividerAdded = true;
        break;
      case 6: {
        // Worked case: a 5-byte record becomes 0x05 0x00, the 5 bytes, then 0x00, for 8 bytes of
        // even length. A 4-byte record becomes 6 bytes with no pad.
        const bool odd = (oldSize & 1) != 0;
        if (oldSize + 2 + (odd ? 1 : 0) > kMaxDataSize) return CLIENT_FILE_RECORD_TOO_LARGE;
        // Low byte first, whatever the host's byte order.
        const char prefix[2] = {static_cast<char>(oldSize & 0xFF),
                                static_cast<char>((oldSize >> 8) & 0xFF)};
        if (!prependDataWith(prefix, 2)) return CLIENT_FILE_RECORD_NO_MEMORY;
        if (odd && !appendDataWith("\0", 1)) {
          // Half a divider is none: the record goes back to its own bytes.
          std::memmove(data.get(), data.get() + 2, oldSize);
          size = static_cast<uint16_t>(oldSize);
          return CLIENT_FILE_RECORD_NO_MEMORY;
        }
        dividerAdded = true;
        break;
      }
      default:
        break;
    }
  }
  // d points into the record's own block and stays valid while the record keeps it; a later
  // prepend or append replaces that block.
  d = data.get();
  dSize = size;
  return CLIENT_FILE_RECORD_OK;
}

// Does nothing: no state is taken from the previous record.
void VMSClientFileRecord::previousRecordInfo(ClClientFileRecord*) {}

bool VMSClientFileRecord::prependDataWith(const char* bytes, uint16_t count) {
  FX_LOG(12, "adding prependSize:%u", static_cast<unsigned>(count));
  FX_ASSUME(size + count <= 0xFFFF);
  if (count == 0) return true;
  if (size + count > 0xFFFF) return false;
  // A new block is built because the old bytes move up by count; the old block is replaced only
  // after both copies.
  ClMallocBlock block(AllocateBlock(size + count));
  if (!block) return false;
  std::memcpy(block.get(), bytes, count);
  if (size != 0) std::memcpy(block.get() + count, data.get(), size);
  data = std::move(block);
  size = static_cast<uint16_t>(size + count);
  return true;
}

bool VMSClientFileRecord::appendDataWith(const char* bytes, uint16_t count) {
  FX_LOG(12, "adding appendSize:%u", static_cast<unsigned>(count));
  FX_ASSUME(size + count <= 0xFFFF);
  if (count == 0) return true;
  if (size + count > 0xFFFF) return false;
  // On failure data still owns the old block, so the record is left as it was.
  char* grown = GrowBlock(data.get(), size + count);
  if (grown == nullptr) {
    FX_LOG(1, "reallloc failed");
    return false;
  }
  // release gives up the old pointer without freeing it, since the block GrowBlock returned takes
  // its place.
  data.release();
  data.reset(grown);
  std::memcpy(grown + size, bytes, count);
  size = static_cast<uint16_t>(size + count);
  return true;
}
