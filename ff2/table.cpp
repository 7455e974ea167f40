#include "ff2/table.h"
namespace hlff2 {
namespace { [[noreturn]] void NotYet() { throw Error("not implemented yet"); } }
Record::Record(std::shared_ptr<const Dictionary> dict) : dict_(std::move(dict)), values_(dict_->FieldCount()) {}
const Value& Record::Get(const std::string&) const { NotYet(); }
Record& Record::Set(int, Value) { NotYet(); }
Record& Record::Set(const std::string&, Value) { NotYet(); }
std::string Record::Text(int) const { NotYet(); }
struct Table::Impl {};
Table::Table() {}
Table::~Table() {}
void Table::Open(const std::string&, OpenMode) { NotYet(); }
void Table::Create(const std::string&, const Dictionary&, const CreateOptions&) { NotYet(); }
void Table::Close() {}
bool Table::IsOpen() const { return false; }
bool Table::ReadOnly() const { NotYet(); }
const std::string& Table::Path() const { NotYet(); }
int32_t Table::Version() const { NotYet(); }
int64_t Table::RecordCount() const { NotYet(); }
RefNum Table::Insert(const Record&) { NotYet(); }
void Table::Delete(RefNum) { NotYet(); }
Record Table::Read(RefNum, BlobLoad) { NotYet(); }
bool Table::IsLiveRecord(RefNum) { NotYet(); }
Bytes Table::ReadBlob(RefNum, int) { NotYet(); }
void Table::Scan(const std::function<bool(RefNum, const Record&)>&, BlobLoad) { NotYet(); }
std::vector<std::pair<RefNum, Record>> Table::ReadWindow(int64_t, int, BlobLoad) { NotYet(); }
std::optional<RefNum> Table::Find(int, const std::vector<Value>&) { NotYet(); }
void Table::ScanIndex(int, const std::function<bool(RefNum)>&) { NotYet(); }
void Table::BeginBatch() { NotYet(); }
void Table::EndBatch() { NotYet(); }
void Table::CopyRecordsFrom(Table&, const std::function<void(int64_t, int64_t)>&) { NotYet(); }
BlockCache& Table::Cache() { NotYet(); }
Dictionary ReadDictionary(BlockCache&) { NotYet(); }
bool IsAcceptedTableFile(const std::string&) { NotYet(); }
}  // namespace hlff2
