// Records, while armed, the largest single heap allocation made through
// operator new and the peak of the bytes so made and not yet freed, so that
// tests can show a receive did not allocate what a hostile frame announced
// nor build more than the message it hands out. The replacement operators
// live in AllocProbe.cpp and serve each test binary that compiles it.
#pragma once

#include <cstddef>

namespace AllocProbe {

void Arm();     // starts recording from zero
void Disarm();
size_t Largest();
// Bytes allocated while armed and not yet freed (by any thread; a block made
// before Arm and freed since does not count), and the highest that figure
// reached.
long long Live();
long long PeakLive();

}  // namespace AllocProbe
