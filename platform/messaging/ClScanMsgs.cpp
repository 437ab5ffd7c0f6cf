/*
 * Turns the two scan messages into payload bytes and back. Each encode writes its fields through
 * ClProxyPayloadWriter in one fixed order and hands the bytes to result with the message type.
 * Each static decode reads the same order through ClProxyPayloadReader and builds a message only
 * when the reader reports done(); otherwise it gives null.
 */
#include "ClScanMsgs.h"

#include <utility>

#include "ClProxyPayload.h"

CWqError ClScanConfigMsg::encode(std::vector<uint8_t>& out) const {
  ClProxyPayloadWriter w(out);
  // The five lists go out in the order decode hands them back to the constructor: content, second,
  // third, fourth, new content.
  for (const std::list<std::string>* list :
       {&m_content, &m_second, &m_third, &m_fourth, &m_newContent})
    w.put(*list);
  w.put(static_cast<uint32_t>(m_options.size()));
  for (const auto& option : m_options) {
    w.put(option.first);
    w.put(option.second);
  }
  return w.result(getMsgType());
}

std::unique_ptr<ClScanConfigMsg> ClScanConfigMsg::decode(const uint8_t* payload,
                                                         uint32_t length) {
  ClProxyPayloadReader in(payload, length);
  std::list<std::string> lists[5];
  for (std::list<std::string>& list : lists) in.get(list);
  uint32_t count = 0;
  in.get(count);
  // The count is checked before any pair is made, with each pair costed as its two strings plus
  // two pointers.
  if (!in.checkCount(count, 8, sizeof(ClScanOptionList::value_type) + 2 * sizeof(void*))) return nullptr;
  ClScanOptionList options;
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    std::pair<std::string, std::string> option;
    in.get(option.first);
    in.get(option.second);
    options.push_back(std::move(option));
  }
  if (!in.done()) return nullptr;
  return std::unique_ptr<ClScanConfigMsg>(
      new ClScanConfigMsg(std::move(lists[0]), std::move(lists[1]), std::move(lists[2]), std::move(lists[3]),
                          std::move(lists[4]), std::move(options)));
}

CWqError ClScanResultMsg::encode(std::vector<uint8_t>& out) const {
  ClProxyPayloadWriter w(out);
  w.put(m_uStatus);
  w.put(m_llTime);
  w.put(m_uFailedToBackup);
  w.put(m_uNumCollect);
  w.put(m_failures);
  return w.result(getMsgType());
}

std::unique_ptr<ClScanResultMsg> ClScanResultMsg::decode(const uint8_t* payload,
                                                         uint32_t length) {
  ClProxyPayloadReader in(payload, length);
  uint32_t status = 0, failedToBackup = 0, numCollect = 0;
  int64_t time = 0;
  std::list<std::string> failures;
  // The gets are not checked one by one: the single done() check decides. Fields come in wire
  // order, with failures last, though the constructor takes failures third.
  in.get(status);
  in.get(time);
  in.get(failedToBackup);
  in.get(numCollect);
  in.get(failures);
  if (!in.done()) return nullptr;
  return std::unique_ptr<ClScanResultMsg>(
      new ClScanResultMsg(status, time, std::move(failures), failedToBackup, numCollect));
}
