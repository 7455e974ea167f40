#include "ff2/dictionary.h"
#include "ff2/error.h"
namespace hlff2 {
namespace { [[noreturn]] void NotYet() { throw Error("not implemented yet"); } }
bool IsBlobType(FieldType t) { auto c = static_cast<uint16_t>(t); return c >= 18 && c <= 24; }
bool IsKnownType(uint16_t) { NotYet(); }
uint32_t FieldWidth(FieldType, uint32_t) { NotYet(); }
std::string TypeName(FieldType) { NotYet(); }
Dictionary::Dictionary(uint32_t blockSize) : blockSize_(blockSize) {}
Dictionary& Dictionary::AddField(const std::string&, FieldType, uint32_t, bool) { NotYet(); }
Dictionary& Dictionary::AddIndex(const std::string&, const std::vector<std::string>&, bool) { NotYet(); }
void Dictionary::Finish() { NotYet(); }
void Dictionary::SetBlockSize(uint32_t) { NotYet(); }
int Dictionary::FieldNumber(const std::string&) const { NotYet(); }
int Dictionary::IndexNumber(const std::string&) const { NotYet(); }
bool Dictionary::HasBlobFields() const { NotYet(); }
uint32_t Dictionary::RecLenPlusTrailer() const { NotYet(); }
uint32_t Dictionary::RecordsPerBlock() const { NotYet(); }
bool Dictionary::GetField(const uint8_t*, int, Value&) const { NotYet(); }
bool Dictionary::IsFieldNull(const uint8_t*, int) const { NotYet(); }
void Dictionary::SetFieldNull(uint8_t*, int) const { NotYet(); }
void Dictionary::SetField(uint8_t*, int, const Value&) const { NotYet(); }
std::string Dictionary::FieldText(const uint8_t*, int) const { NotYet(); }
void Dictionary::MakeKey(const uint8_t*, int, uint8_t*) const { NotYet(); }
std::vector<uint8_t> Dictionary::ToStream() const { NotYet(); }
Dictionary Dictionary::FromStream(const uint8_t*, size_t) { NotYet(); }
bool Dictionary::operator==(const Dictionary&) const { NotYet(); }
}  // namespace hlff2
