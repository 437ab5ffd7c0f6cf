// Client volumes (mount paths) and the component GUID of each client file.
#include <cerrno>
#include <list>
#include <memory>
#include <random>
#include <string>

#include "ClBasicMsgs.h"
#include "ClProxyTimeouts.h"
#include "CxHeaderConversion.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXString.h"
#include "GetObjectGuid.h"
#include "ProxyBackup.h"

namespace {

const uint32_t kErrorProxyOperation = 774;  // ERROR_PROXY_OPERATION

// A mount path as ComparePath compares it: trailing "/" dropped, "/" kept.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A polynomial hash modulo the prime 2^61 - 1, taken one byte at a time, so
// that the hashes of all prefixes of a name come in one pass over it.
const uint64_t kHashPrime = (uint64_t{1} << 61) - 1;

uint64_t MountHashStep(uint64_t hash, uint64_t base, unsigned char byte) {
  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * base;
  uint64_t next = static_cast<uint64_t>(product & kHashPrime) + static_cast<uint64_t>(product >> 61);
  next += byte + 1u;
  while (next >= kHashPrime) next -= kHashPrime;
  return next;
}

uint64_t MountHash(const std::string& text, uint64_t base) {
  uint64_t hash = 0;
  for (const char c : text) hash = MountHashStep(hash, base, static_cast<unsigned char>(c));
  return hash;
}

uint64_t NewMountHashBase() {
  std::random_device device;
  const uint64_t drawn = (static_cast<uint64_t>(device()) << 32) ^ device();
  return (drawn % (kHashPrime - 256)) + 256;
}

}  // namespace

bool ProxyBackup::compareMount(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

CWqError ProxyBackup::getClientVolumeList() {
  std::unique_ptr<ClProxyMsg> message;
  CWqError result;
  if (m_pSrvConnection) {
    ClProxyMsg* raw = nullptr;
    result = m_pSrvConnection->recvMessage(raw, getTimeOutValue(TIMEOUT_FILE_DATA));
    message.reset(raw);
  }
  if (!m_pSrvConnection || result.IsError() || !message)
    return FXErrorUtil::ErrorWin32(FX_HERE, kErrorProxyOperation, "Couldn't get volume list message from client");
  const ClBlobMsg* blob = dynamic_cast<const ClBlobMsg*>(message.get());
  if (message->getMsgType() != CLIENT_VOLUME_LIST || !blob)
    return FXErrorUtil::ErrorWin32(FX_HERE, kErrorProxyOperation, "Expected CLIENT_VOLUME_LIST message. Got %d instead",
                                   static_cast<int>(message->getMsgType()));
  const std::string text(reinterpret_cast<const char*>(blob->getBlob()), blob->getBlobSize());
  message.reset();
  if (text.empty())
    return FXErrorUtil::ErrorWin32(FX_HERE, kErrorProxyOperation, "Couldn't get volume list from client");

  // Counted before anything is built: a list too long is refused whole.
  size_t count = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start && ++count > kMaxMounts)
      return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "The client's volume list holds more than %zu mount paths",
                                     kMaxMounts);
    start = end + 1;
  }
  std::list<std::string> mountPaths;
  FXString::Split(text, ";", mountPaths, 1);
  m_mountGUIDs.clear();
  m_mountIndex.clear();
  m_mountByHash.clear();
  m_uMountHashBase = NewMountHashBase();
  for (const std::string& mountPath : mountPaths) {
    std::string guid;
    GetObjectGuid(mountPath, 0, '/', guid);
    m_mountGUIDs.insert(std::make_pair(mountPath, guid));  // of two equal paths the first stays
    FX_LOG(3, "Generate component GUID for [%s] as [%s]", ShownClientName(mountPath).c_str(), guid.c_str());
  }
  for (const auto& mount : m_mountGUIDs) {
    const std::string key = WithoutTrailingSlash(mount.first);
    if (!key.empty()) m_mountIndex.insert(std::make_pair(key, mount));  // the first in the map's order stays
  }
  for (const auto& entry : m_mountIndex) m_mountByHash.emplace(MountHash(entry.first, m_uMountHashBase), &entry);
  return CWqError::Success();
}

std::string ProxyBackup::getComponentGUID(const std::string& sourceFile) {
  if (!m_sCachedGUID.empty()) {
    FX_LOG(3, "Source file [%s] will use cached GUID [%s]", ShownClientName(sourceFile).c_str(),
           m_sCachedGUID.c_str());
    return m_sCachedGUID;
  }
  // The mounts that can hold the file are the file itself, each of its
  // parents and "/": of those listed, the first in m_mountGUIDs's order wins.
  // Each is its name's first `length` bytes, looked up by their hash; only
  // a hash that is listed costs a comparison.
  const std::pair<std::string, std::string>* owner = nullptr;
  auto consider = [&](size_t length, uint64_t hash) {
    const auto range = m_mountByHash.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
      const MountIndex::value_type& entry = *it->second;
      if (entry.first.size() != length || sourceFile.compare(0, length, entry.first) != 0) continue;
      if (!owner || compareMount(entry.second.first, owner->first)) owner = &entry.second;
    }
  };
  if (!m_mountByHash.empty()) {
    uint64_t hash = 0;
    for (size_t at = 0; at < sourceFile.size(); ++at) {
      if (at > 0 && sourceFile[at] == '/') consider(at, hash);
      hash = MountHashStep(hash, m_uMountHashBase, static_cast<unsigned char>(sourceFile[at]));
      if (at == 0 && sourceFile[0] == '/') consider(1, hash);  // "/"
    }
    consider(sourceFile.size(), hash);
  }
  if (!owner) return std::string();
  FX_LOG(3, "Source file [%s] belongs to mount path [%s]  will use [%s] as component ID",
         ShownClientName(sourceFile).c_str(), ShownClientName(owner->first).c_str(), owner->second.c_str());
  m_sCachedGUID = owner->second;
  return owner->second;
}
