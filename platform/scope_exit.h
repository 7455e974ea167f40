#pragma once
// The one scope guard: a closing step that runs when the scope ends, however it ends (the final
// steps that "also run on failure"). The step runs in a destructor, so it must not throw; a step
// that can fails is wrapped by its owner, which decides where the failure is reported.
//
//   ScopeExit closeTable([&] { CloseQuietly(table); });

#include <utility>

namespace hl::platform {

template <typename Step>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Step step) : step_(std::move(step)) {}
  ~ScopeExit() { step_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Step step_;
};

}  // namespace hl::platform
