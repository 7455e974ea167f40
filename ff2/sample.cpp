#include "ff2/sample.h"
#include "ff2/error.h"
namespace hlff2 {
std::vector<std::string> MakeSample(const std::string&, const SampleOptions&) { throw Error("not implemented yet"); }
}  // namespace hlff2
