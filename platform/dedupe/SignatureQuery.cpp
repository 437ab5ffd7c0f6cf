/*
 * Implements ISignatureQuery with behaviour chosen by a process-wide script. GetSignatureQuery
 * copies the current script into each new module and registers it; FreeSignatureQuery unregisters
 * and deletes it. A query batch looks each signature up in one store shared by all modules, adding
 * new ones, and queues the answers as ready or held back. GetQuerySignaturesResponse hands over
 * the ready answers and can wait for held ones. Atomic counters track live and made modules, calls
 * after shutdown, waiters and busy time, and the static script functions read or reset them; after
 * shutdown most calls return 3.
 */
#include "SignatureQuery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_set>

#include "KXJobPerfManager.h"

namespace {

// Capacity above which m_ready is freed after a hand-over instead of kept for the next batch.
const size_t kKeptAnswers = 4096;

// Lock order: g_mutex, then a module's own lock, then g_storeMutex.
std::mutex g_mutex;  // the script and the module list
SignatureQueryScript g_script;
struct SignatureKey {
  uint8_t bytes[64];
  bool operator==(const SignatureKey& other) const { return std::memcmp(bytes, other.bytes, 64) == 0; }
};
struct SignatureHash {
  size_t operator()(const SignatureKey& key) const {
    // Folds the 64-byte key in as eight 64-bit words, each xored in and multiplied, with a
    // right-shift fold after each step.
    uint64_t hash = 14695981039346656037ull;
    for (size_t at = 0; at < sizeof key.bytes; at += 8) {
      uint64_t word;
      std::memcpy(&word, key.bytes + at, 8);
      hash = (hash ^ word) * 1099511628211ull;
      hash ^= hash >> 29;
    }
    return static_cast<size_t>(hash);
  }
};
std::mutex g_storeMutex;
std::unordered_set<SignatureKey, SignatureHash> g_store;
// Modules not yet destroyed; Reset leaves this and g_waiting alone, since they describe modules
// that still exist.
std::atomic<int> g_live(0);
// Modules made since the last Reset.
std::atomic<int> g_made(0);
std::atomic<int> g_usesAfterShutdown(0);
std::atomic<int> g_waiting(0);
std::atomic<int64_t> g_busyNanoseconds(0);

// Adds the time from its making to its end to g_busyNanoseconds.
class BusyTimer {
 public:
  BusyTimer() : m_start(std::chrono::steady_clock::now()) {}
  ~BusyTimer() {
    g_busyNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start)
                             .count();
  }

 private:
  std::chrono::steady_clock::time_point m_start;
};

class ScriptedSignatureQuery;
// Every module handed out and not yet freed, so ReleaseHeld can reach each one; guarded by
// g_mutex.
std::set<ScriptedSignatureQuery*> g_modules;

// Looks the signature up and adds it when new; true when found. The caller
// holds g_storeMutex.
bool LookUpAndInsert(const uint8_t (&signature)[64]) {
  SignatureKey key;
  std::memcpy(key.bytes, signature, sizeof key.bytes);
  // insert reports false for a key already present, so the same signature counts as found the
  // second time, whichever module added it first.
  return !g_store.insert(key).second;
}

class ScriptedSignatureQuery : public ISignatureQuery {
 public:
  explicit ScriptedSignatureQuery(const SignatureQueryScript& script)
      : m_script(script), m_bInit(false), m_bShutdown(false), m_uQueries(0), m_uFound(0) {
    ++g_live;
    ++g_made;
  }

  ~ScriptedSignatureQuery() override {
    stop();
    --g_live;
  }

  int init(const _stSQueryInitParameters& params) override {
    // Checked before the lock and the shutdown test, so it returns 5 even after shutdown and is
    // not counted as a late use.
    if (m_script.failInit) return 5;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bShutdown) return noteLateUse();
    m_bInit = true;
    return 0;
  }

  void shutdown() override { stop(); }

  int QuerySignaturesAsync(const std::vector<SIDBQueryAndInsertSignaturesRequestParam>& requests) override {
    BusyTimer busy;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bShutdown) return noteLateUse();
    if (!m_bInit) return 2;
    if (m_script.failQuery) return 7;
    // The last `held` requests go to m_held. For example, with heldBack 2 and 5 requests, i + 2 >=
    // 5 holds for i = 3 and 4.
    const size_t held = std::min<size_t>(m_script.heldBack, requests.size());
    // Taken while m_mutex is held, which follows the lock order.
    std::lock_guard<std::mutex> storeLock(g_storeMutex);
    for (size_t i = 0; i < requests.size(); ++i) {
      _SignatureRespParam answer;
      answer.response.uUniqueId = requests[i].uUniqueId;
      answer.response.primary = requests[i].primary;
      answer.response.uFound = LookUpAndInsert(requests[i].primary.signature) ? 1 : 0;
      ++m_uQueries;
      if (answer.response.uFound) ++m_uFound;
      const bool repeat = m_script.repeatFirst && i == 0;
      std::vector<_SignatureRespParam>& into = i + held >= requests.size() ? m_held : m_ready;
      into.push_back(answer);
      // The copy goes into the same queue as the first answer, right after it.
      if (repeat) {
        // The repeat is told apart by its carried word at offset 216.
        answer.response.uCarried216 = 1;
        into.push_back(answer);
      }
    }
    return 0;
  }

  int GetQuerySignaturesResponse(std::vector<_SignatureRespParam>& answers, bool waitForAll) override {
    BusyTimer busy;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bShutdown) return noteLateUse();
    if (!m_bInit) return 2;
    if (m_script.failResponse) return 9;
    // Unless holdUntilReleased is set, postHeld empties m_held first, so the wait returns at once.
    // Otherwise it lasts until ReleaseHeld or shutdown.
    if (waitForAll && !m_held.empty()) {
      if (!m_script.holdUntilReleased) postHeld();
      ++g_waiting;
      m_changed.wait(lock, [this] { return m_held.empty() || m_bShutdown; });
      --g_waiting;
      if (m_bShutdown) return noteLateUse();
    }
    // Drops answers from the end, only on a wait for all. Held answers were appended last, so they
    // go first. For example, 5 ready with dropOnWait 1 hands over the first 4.
    const size_t drop = waitForAll ? std::min<size_t>(m_script.dropOnWait, m_ready.size()) : 0;
    m_ready.resize(m_ready.size() - drop);
    answers.insert(answers.end(), m_ready.begin(), m_ready.end());
    m_ready.clear();
    // Kept for the next batch unless a large one grew it.
    if (m_ready.capacity() > kKeptAnswers) std::vector<_SignatureRespParam>().swap(m_ready);
    return 0;
  }

  int GetTagData(const SIDBQueryAndInsertSignaturesResponseParam* answer,
                 SIDBQueryAndInsertSignaturesResponseParam* tag) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bShutdown) return noteLateUse();
    // Null arguments are tested only after the shutdown check, so after shutdown they give 3, not
    // 1.
    if (!answer || !tag) return 1;
    *tag = *answer;
    // The store's own part of the tag: where the signature lives.
    tag->secondary.uCarried[0] = 1;
    tag->secondary.ullCarried[0] = answer->uUniqueId;
    return 0;
  }

  int UpdatePerfCounters(_JobPerfCounterCollection* collection, uint32_t group) override {
    uint64_t queries = 0, found = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_bShutdown) return noteLateUse();
      queries = m_uQueries;
      found = m_uFound;
    }
    const char* names[2] = {"Signatures queried", "Signatures found"};
    const uint64_t values[2] = {queries, found};
    for (int i = 0; i < 2; ++i) {
      _JobPerfCounter counter;
      counter.uKind = 10002;
      counter.uGroup = group;
      std::memcpy(counter.name, names[i], std::strlen(names[i]));
      counter.ullValue = values[i];
      // Each counter is converted to network byte order before it is passed to UpdateCounter.
      KXJobPerfManager::ConvertToNBO(counter);
      KXJobPerfManager::UpdateCounter(collection, &counter);
    }
    return 0;
  }

  // Called by SignatureQueryScript::ReleaseHeld under g_mutex, so m_mutex comes second, as the
  // lock order requires.
  void releaseHeld() {
    std::lock_guard<std::mutex> lock(m_mutex);
    postHeld();
  }

 private:
  int noteLateUse() {
    ++g_usesAfterShutdown;
    return 3;
  }

  // Ends every wait; later calls fail.
  void stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bShutdown = true;
    m_changed.notify_all();
  }

  // Makes the held answers ready and wakes a wait for them. The caller
  // holds m_mutex. Done in place rather than by a thread of the module's:
  // a module made and freed many times over (a fuzzer's sessions) then
  // costs no thread start.
  void postHeld() {
    // After shutdown, held answers stay held and no waiter is woken here; stop already woke them.
    if (m_bShutdown) return;
    m_ready.insert(m_ready.end(), m_held.begin(), m_held.end());
    m_held.clear();
    m_changed.notify_all();
  }

  // A copy taken when the module is made, so a later Set only affects modules made after it.
  const SignatureQueryScript m_script;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bInit;
  bool m_bShutdown;
  std::vector<_SignatureRespParam> m_ready;  // kept allocated between batches
  std::vector<_SignatureRespParam> m_held;
  uint64_t m_uQueries;
  uint64_t m_uFound;
};

}  // namespace

ISignatureQuery* GetSignatureQuery() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A failed make returns null and registers nothing.
  if (g_script.failMake) return nullptr;
  ScriptedSignatureQuery* module = new ScriptedSignatureQuery(g_script);
  g_modules.insert(module);
  return module;
}

void FreeSignatureQuery(ISignatureQuery* module) {
  if (!module) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Unregistered before deletion, so a concurrent ReleaseHeld, which walks g_modules under
    // g_mutex, cannot reach a freed module. The destructor then calls stop.
    g_modules.erase(static_cast<ScriptedSignatureQuery*>(module));
  }
  delete module;
}

void SignatureQueryScript::Set(const SignatureQueryScript& script) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_script = script;
}

void SignatureQueryScript::Reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_script = SignatureQueryScript();
  // The store lock is taken inside g_mutex, keeping the lock order.
  std::lock_guard<std::mutex> storeLock(g_storeMutex);
  g_store.clear();
  g_made = 0;
  g_usesAfterShutdown = 0;
  g_busyNanoseconds = 0;
}

SignatureQueryScript SignatureQueryScript::Get() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_script;
}

void SignatureQueryScript::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // g_mutex is held across the whole walk, so no module can be freed partway through it.
  for (ScriptedSignatureQuery* module : g_modules) module->releaseHeld();
}

double SignatureQueryScript::BusySeconds() { return static_cast<double>(g_busyNanoseconds.load()) / 1e9; }

int SignatureQueryScript::LiveModules() { return g_live.load(); }
int SignatureQueryScript::ModulesMade() { return g_made.load(); }
int SignatureQueryScript::UsesAfterShutdown() { return g_usesAfterShutdown.load(); }
int SignatureQueryScript::Waiting() { return g_waiting.load(); }

size_t SignatureQueryScript::StoredSignatures() {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  return g_store.size();
}
