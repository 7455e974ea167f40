#include "ff2/rebuild.h"
#include "ff2/error.h"
namespace hlff2 {
void CheckOutputVersion(int32_t) { throw Error("not implemented yet"); }
Rebuild::Rebuild(std::string path, int32_t v) : path_(std::move(path)), version_(v) {}
Rebuild::~Rebuild() { Wait(); }
void Rebuild::Run() { Fail(kRebuildFailed, "not implemented yet"); }
void Rebuild::Start() { worker_ = std::thread([this] { Run(); }); }
void Rebuild::Wait() { if (worker_.joinable()) worker_.join(); }
RebuildStatus Rebuild::Status() const { std::lock_guard l(mutex_); return {percent_.load(), finished_.load(), errorCode_, errorMessage_}; }
void Rebuild::SetPercent(int p) { percent_ = p; }
void Rebuild::Fail(int code, const std::string& m) { { std::lock_guard l(mutex_); errorCode_ = code; errorMessage_ = m; } finished_ = true; }
void RebuildTable(const std::string&, int32_t) { throw Error("not implemented yet"); }
}  // namespace hlff2
