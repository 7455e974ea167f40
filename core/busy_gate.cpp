/*
 * Holds the busy counter, which starts at 0. Each BeginBusy needs one matching EndBusy.
 */
#include "core/busy_gate.h"

namespace hl {

int IdleCount = 0;

void BeginBusy() { --IdleCount; }
void EndBusy() { ++IdleCount; }

}  // namespace hl
