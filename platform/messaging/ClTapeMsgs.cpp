/*
 * Encodes and decodes the tape messages. ClArgListMsg keeps named arguments in a map.
 * writeArguments puts them after a subclass's own fields and readArguments reads them back, so
 * ClTapeInfoMsg frames its barcode and drive serial before those calls. ClTapeFullMsg carries its
 * barcode alone.
 */
#include "ClTapeMsgs.h"

#include <cerrno>

#include "ClProxyPayload.h"
#include "FXErrorUtil.h"
#include "PrintableName.h"

CWqError ClArgListMsg::setArgument(const std::string& name, const std::string& value) {
  // operator[] replaces an existing value, unlike readArguments, which refuses a repeated name.
  m_arguments[name] = value;
  return CWqError::Success();
}

CWqError ClArgListMsg::getArgument(const std::string& name, std::string& value) const {
  auto found = m_arguments.find(name);
  if (found == m_arguments.end())
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No argument [%s] in message", name.c_str());
  value = found->second;
  return CWqError::Success();
}

void ClArgListMsg::writeArguments(ClProxyPayloadWriter& out) const {
  // Map order is name order, so equal argument sets encode to the same bytes.
  out.put(static_cast<uint32_t>(m_arguments.size()));
  for (const auto& argument : m_arguments) {
    out.put(argument.first);
    out.put(argument.second);
  }
}

bool ClArgListMsg::readArguments(ClProxyPayloadReader& in, std::string* why) {
  // A short name costs a map node many times its bytes on the wire: the
  // nodes are bounded as a decoded string list is. A string's own block is
  // no more than its bytes.
  static const uint64_t kArgumentMemory =
      sizeof(std::map<std::string, std::string>::value_type) + 4 * sizeof(void*);
  uint32_t count = 0;
  in.get(count);
  if (!in.checkCount(count, 8, kArgumentMemory)) return false;
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    std::string name, value;
    in.get(name);
    in.get(value);
    if (!in.ok()) break;
    // Two values of one argument say two things: neither is taken.
    const auto placed = m_arguments.emplace(std::move(name), std::move(value));
    // emplace keeps the first value when the name is already held. Failing the reader stops the
    // loop, and the caller's done() check then refuses the payload. Example: A=1 then A=2 gives
    // why "argument [A] given twice".
    if (!placed.second) {
      const std::string& held = placed.first->first;  // the same bytes
      if (why) *why = "argument [" + PrintableClientName(held, kShownNameBytes) + "] given twice";
      in.fail();
    }
  }
  return in.ok();
}

CWqError ClTapeInfoMsg::encode(std::vector<uint8_t>& out) const {
  ClProxyPayloadWriter w(out);
  w.put(m_sTapeBarCode);
  w.put(m_sDriveSerial);
  writeArguments(w);
  return w.result(getMsgType());
}

std::unique_ptr<ClTapeInfoMsg> ClTapeInfoMsg::decode(const uint8_t* payload, uint32_t length, std::string* why) {
  ClProxyPayloadReader in(payload, length);
  std::string barCode, driveSerial;
  in.get(barCode);
  in.get(driveSerial);
  // The message is built first because readArguments fills its map. That call's false return is
  // not looked at: the failed reader makes done() false and the message is dropped.
  std::unique_ptr<ClTapeInfoMsg> msg(new ClTapeInfoMsg(barCode, driveSerial));
  msg->readArguments(in, why);
  if (!in.done()) return nullptr;
  return msg;
}

CWqError ClTapeFullMsg::encode(std::vector<uint8_t>& out) const {
  ClProxyPayloadWriter w(out);
  w.put(m_sTapeBarCode);
  return w.result(getMsgType());
}

std::unique_ptr<ClTapeFullMsg> ClTapeFullMsg::decode(const uint8_t* payload, uint32_t length) {
  ClProxyPayloadReader in(payload, length);
  std::string barCode;
  in.get(barCode);
  if (!in.done()) return nullptr;
  return std::unique_ptr<ClTapeFullMsg>(new ClTapeFullMsg(barCode));
}
