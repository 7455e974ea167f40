#pragma once
// The busy gate: the poll timer works only while IdleCount is above 0. Every long or modal
// operation lowers it for its duration, so no poll tick starts server work in the middle of it.

namespace hl {

// 0 during start-up, 1 when idle, lower by one for each busy section in progress.
extern int IdleCount;

void BeginBusy();
void EndBusy();

// BeginBusy on construction, EndBusy on destruction: the gate is raised again on failure too.
class BusySection {
 public:
  BusySection() { BeginBusy(); }
  ~BusySection() { EndBusy(); }
  BusySection(const BusySection&) = delete;
  BusySection& operator=(const BusySection&) = delete;
};

}  // namespace hl
