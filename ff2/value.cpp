#include "ff2/value.h"
#include "ff2/error.h"
namespace hlff2 {
namespace { [[noreturn]] void NotYet() { throw Error("not implemented yet"); } }
std::string ValueText(const Value&) { NotYet(); }
DateTime MakeDateTime(int, int, int, int, int, int, int) { NotYet(); }
void SplitDateTime(DateTime, int&, int&, int&, int&, int&, int&, int&) { NotYet(); }
}  // namespace hlff2
