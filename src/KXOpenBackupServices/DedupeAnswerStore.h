// DedupeAnswerStore: the signature-query answers kept until the backup
// phase's signature record for their block takes them out.
//
// Answers are found by unique id in constant time; answers that share an id
// are handed out earlier first, and storing one more under an id costs the
// same whatever that id already holds (the ids are the client's: one id
// used again and again must not make storing slower). The answers
// themselves live in one slab whose free slots are reused, so that storing
// one costs no allocation of its own once the slab has grown; the index is
// a compact open-addressing table (8 bytes an id) that keeps runs of
// consecutive ids together, so that answers taken in the order they came
// touch little more than the answers themselves. The ids come from the client program: where a run goes is
// hashed with a key of each store's own, so chosen ids cannot pile up in one
// place. A slab grown past kKeptSlots is given back when its last answer is
// taken. Not locked: its owner holds its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ClSignatureRecords.h"

class DedupeAnswerStore {
 public:
  DedupeAnswerStore();
  // Makes room for `more` answers beyond those stored; false, nothing
  // changed, when the memory cannot be had. Add after it does not allocate.
  bool Reserve(size_t more);
  // Stores the answer; false, nothing changed, when the store cannot grow
  // for it.
  bool Add(const _SignatureRespParam& answer);
  // Takes the earliest answer of `uniqueId` out; false when there is none.
  bool Take(uint32_t uniqueId, SIDBQueryAndInsertSignaturesResponseParam& answer);
  size_t Size() const { return m_size; }
  // Drops every answer and gives the memory back.
  void Clear();

  // Test seam: while set, every growth of any store's arrays fails as an
  // exhausted system's would.
  static void FailGrowthForTest(bool fail);

 private:
  static const uint32_t kNone = 0xFFFFFFFFu;
  static const uint32_t kGone = 0xFFFFFFFEu;  // an index entry whose id was taken out
  static const size_t kNoPlace = ~size_t(0);
  static const size_t kKeptSlots = 4096;

  // The answers of one id form a ring: each slot names the next later
  // answer, the latest names the earliest. The index holds the latest, so
  // that both ends are one step away. `next` comes first: a lookup reads it
  // before the answer, and so walks the slot front to back.
  struct Slot {
    uint32_t next = kNone;  // the next answer of the ring, or the next free slot
    _SignatureRespParam answer;
  };
  // One id of the index: its latest slot (kNone: the entry is empty,
  // kGone: removed; lookups pass it, a new id may take it).
  struct Entry {
    uint32_t id;
    uint32_t last;
  };

  size_t Home(uint32_t id) const;
  // The index entry of `id`, or kNoPlace; `freeAt` (when given) receives
  // the first entry where `id` could go.
  size_t Probe(uint32_t id, size_t* freeAt) const;
  // Makes the index anew without removed entries, `size` long; it throws
  // std::bad_alloc (the index unchanged) when the memory cannot be had.
  void Rebuild(size_t size);

  // Large arrays on huge pages where the system allows: a lookup among a
  // million answers then costs no page-table walk of its own.
  template <typename T>
  struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(size_t count);
    void deallocate(T* items, size_t count);
    bool operator==(const HugePageAllocator&) const { return true; }
    bool operator!=(const HugePageAllocator&) const { return false; }
  };

  std::vector<Slot, HugePageAllocator<Slot>> m_slots;
  uint32_t m_free = kNone;
  std::vector<Entry, HugePageAllocator<Entry>> m_index;  // a power of two long, at most half full
  size_t m_ids = 0;            // entries in use
  size_t m_gone = 0;           // entries removed
  size_t m_size = 0;           // answers stored
  uint64_t m_key;
};
