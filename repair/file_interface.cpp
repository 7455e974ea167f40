/*
 * Keeps a process-wide registry of file interfaces and implements the FF2 one, which opens a table
 * file for repair. Open picks a block size, opens the block cache, then reads the file header,
 * follows the dictionary's chain of stream blocks, reads the index header and parses the data
 * dictionary; a failure at any step leaves the interface closed. Every block object the interface
 * hands out gets the interface's report handlers. Pack closes the file, rebuilds it from the given
 * data blocks and always tries to reopen it, reporting failures through the error handler instead
 * of throwing.
 */
#include "repair/file_interface.h"

#include "ff2/error.h"
#include "ff2/format.h"
#include "ff2/table.h"
#include "repair/pack.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace hlrepair {

namespace fmt = hlff2::format;
namespace hdr = hlff2::format::header;

const char* const kFF2InterfaceDescription = "FF2 repair interface";
const char* const kRebuildSuffix = ".rebuild";

namespace {

// A function-local static is built on first use, so the list exists even when a static registrar
// in another translation unit runs before this file's globals.
std::vector<std::unique_ptr<TffFileInterface>>& RegisteredInstances() {
  static std::vector<std::unique_ptr<TffFileInterface>> instances;
  return instances;
}

// The interface of this system is registered when the process starts; the registry frees it
// when the process ends.
struct DefaultInterfaces {
  DefaultInterfaces() { registry::Register<Tffv2FileInterface>(kFF2InterfaceDescription); }
} g_defaultInterfaces;

// Reads up to n bytes from offset; answers how many were read.
size_t ReadAt(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  // Retries on EINTR and stops at end of file or on any other error, so a count below n means the
  // read fell short; callers compare it with the size they asked for.
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The block size to read a file with: the header's when it is one of the sizes; otherwise the
// size at which the header's DataDictBlockNum leads to a dictionary stream written for that size;
// otherwise the size its Log2BlockSize gives, or the smallest.
uint32_t BlockSizeOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw hlff2::Error("Cannot open \"" + path + "\": " + std::strerror(errno));
  // Zero-filled so that a file shorter than kAcceptBytes yields zero fields rather than stack
  // garbage.
  uint8_t header[fmt::kAcceptBytes] = {};
  ReadAt(fd, header, sizeof header, 0);
  uint32_t size = static_cast<uint32_t>(fmt::Get32(header, hdr::BlockSize));
  if (!fmt::IsValidBlockSize(size)) {
    size = 0;
    const int32_t dict = fmt::Get32(header, hdr::DataDictBlockNum);
    for (uint32_t s : fmt::kBlockSizes) {
      uint8_t b[fmt::stream::kDataStart + 8] = {};
      // Tries each size in turn: with DataDictBlockNum 3 and a size of 8192, the candidate stream
      // block is read at offset 24576. A non-positive number or a short read skips that size.
      if (dict <= 0 || ReadAt(fd, b, sizeof b, static_cast<uint64_t>(dict) * s) != sizeof b) continue;
      // A size is taken only if the block is a dictionary stream that stores that same size four
      // bytes into its data.
      if (fmt::KindOf(header) == fmt::btFileHeader && fmt::DecodeFixed32(b) == fmt::kSigStream &&
          fmt::Get32(b, fmt::stream::StreamType) == static_cast<int32_t>(fmt::stream::kTypeDict) &&
          fmt::DecodeFixed32(b + fmt::stream::kDataStart + 4) == s) {
        size = s;
        break;
      }
    }
    if (size == 0) {
      const int32_t log2 = fmt::Get32(header, hdr::Log2BlockSize);
      // Log2BlockSize 13 gives 8192; any value outside 12..16 falls back to the smallest size.
      size = log2 >= 12 && log2 <= 16 ? 1u << log2 : fmt::kMinBlockSize;
    }
  }
  ::close(fd);
  return size;
}

hlff2::Error NotADictionaryBlock(int64_t n) {
  return hlff2::Error("Block " + std::to_string(n) + " is not a dictionary block as expected.");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry

void registry::Register(std::unique_ptr<TffFileInterface> instance, const std::string& description) {
  // An interface whose Initialize throws is dropped silently and never registered.
  try {
    instance->Initialize();
  } catch (...) {
    return;
  }
  instance->Description = description;
  RegisteredInstances().push_back(std::move(instance));
}

void registry::Unregister(const std::type_info& type) {
  auto& list = RegisteredInstances();
  // Matches the exact dynamic type, so instances of a derived class are kept.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& i) { return typeid(*i) == type; }), list.end());
}

TffFileInterface* registry::Find(const std::string& fileName) {
  // The first registered interface that accepts the file wins. CanHandle throws on a file it
  // cannot open, and that exception leaves Find.
  for (auto& instance : RegisteredInstances())
    if (instance->CanHandle(fileName)) return instance.get();
  return nullptr;
}

std::vector<TffFileInterface*> registry::Interfaces() {
  std::vector<TffFileInterface*> out;
  for (auto& instance : RegisteredInstances()) out.push_back(instance.get());
  return out;
}

// ---------------------------------------------------------------------------------------------
// TffFileInterface

bool TffFileInterface::CanHandle(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw hlff2::Error("Cannot open \"" + fileName + "\": " + std::strerror(errno));
  uint8_t first[fmt::kAcceptBytes];
  const size_t got = ReadAt(fd, first, sizeof first, 0);
  ::close(fd);
  // A file shorter than kAcceptBytes is reported as not being a table, by an exception rather than
  // by false.
  if (got < sizeof first) throw hlff2::Error(fmt::NotATableMessage(fileName));
  return fmt::IsAcceptedHeader(first, MinVersion, MaxVersion);
}

// ---------------------------------------------------------------------------------------------
// Tffv2FileInterface

Tffv2FileInterface::~Tffv2FileInterface() {
  // Exceptions are swallowed because a destructor must not throw.
  try {
    Close();
  } catch (...) {
  }
}

void Tffv2FileInterface::Initialize() {
  OutputVersion = fmt::kCurrentVersion;
  MinVersion = fmt::kMinAcceptedVersion;
  MaxVersion = fmt::kMaxAcceptedVersion;
  dictBlocks_.clear();
}

// Each block keeps its own copy of the handlers, so a later SetOnReportError reaches only the
// header and index header, which are rewired here and by their getters. OnGetInfo is not assigned
// here.
void Tffv2FileInterface::SetEvents(TffFileBlock& block) const {
  block.OnReportError = onReportError_;
  block.OnReportFix = onReportFix_;
  block.OnShowMessage = OnShowMessage;
}

void Tffv2FileInterface::SetOnReportError(ReportEvent handler) {
  onReportError_ = std::move(handler);
  if (header_) SetEvents(*header_);
  if (indexHeader_) SetEvents(*indexHeader_);
}

void Tffv2FileInterface::SetOnReportFix(ReportEvent handler) {
  onReportFix_ = std::move(handler);
  if (header_) SetEvents(*header_);
  if (indexHeader_) SetEvents(*indexHeader_);
}

void Tffv2FileInterface::SetOutputVersion(int32_t version) {
  // An unacceptable version throws and leaves OutputVersion unchanged.
  if (!fmt::IsOutputVersion(version)) throw hlff2::Error(fmt::OutputVersionMessage());
  OutputVersion = version;
}

void Tffv2FileInterface::Close() {
  // Blocks already handed out keep the OpenTableFile alive through their own shared pointers after
  // file_ is reset.
  dict_.reset();
  header_.reset();
  indexHeader_.reset();
  dictBlocks_.clear();
  file_.reset();
  fileName_.clear();
}

BlockPtr Tffv2FileInterface::GetBlock(int32_t n) {
  if (!file_) throw hlff2::Error("No table file is open.");
  // Only negative numbers are rejected here.
  if (n < 0)
    throw hlff2::Error("Block " + std::to_string(n) + " lies beyond the end of \"" + fileName_ + "\" (" +
                       std::to_string(file_->store->BlockCount()) + " blocks).");
  BlockPtr block = MakeBlockObject(file_, static_cast<uint32_t>(n), file_->store->Read(static_cast<uint32_t>(n)));
  SetEvents(*block);
  return block;
}

BlockPtr Tffv2FileInterface::GetDictBlock(int index) {
  // at() throws std::out_of_range for an index past the end of the chain.
  BlockPtr block = dictBlocks_.at(static_cast<size_t>(index));
  SetEvents(*block);
  return block;
}

std::shared_ptr<TffFileHeaderBlock> Tffv2FileInterface::GetFileHeaderBlock() {
  if (header_) SetEvents(*header_);
  return header_;
}

std::shared_ptr<TffIndexHeaderBlock> Tffv2FileInterface::GetIndexHeaderBlock() {
  if (indexHeader_) SetEvents(*indexHeader_);
  return indexHeader_;
}

std::unique_ptr<TffGeneralFileInfo> Tffv2FileInterface::CreateFileInfo() {
  if (!file_ || !dict_ || !header_) throw hlff2::Error("No table file is open.");
  return std::make_unique<TffGeneralFileInfo>(*dict_, *header_);
}

void Tffv2FileInterface::Open(const std::string& fileName, bool readOnly) {
  // Any file already open is dropped first, so a failed Open leaves the interface closed.
  Close();
  try {
    // 2. The file, through the block cache.
    auto file = std::make_shared<OpenTableFile>();
    file->cache.SetRamLimit(kCacheRamLimit);
    // Without readOnly the cache opens in kAuto mode; the unlink below runs only when the cache
    // reports that it is writable.
    file->cache.Open(fileName, readOnly ? hlff2::OpenMode::kReadOnly : hlff2::OpenMode::kAuto, BlockSizeOf(fileName));
    file->store = std::make_unique<BlockStore>(file->cache);
    // Held for repair, the table is ours alone: what a pack or rebuild that was stopped left
    // beside it is only ever a partial copy.
    if (!file->cache.ReadOnly()) ::unlink((fileName + kRebuildSuffix).c_str());
    file_ = std::move(file);
    fileName_ = fileName;

    // 3. The file header.
    BlockPtr header = GetBlock(0);
    if (header->GetBlockType() != fmt::btFileHeader) throw hlff2::Error(fmt::NotATableMessage(fileName));
    header_ = std::static_pointer_cast<TffFileHeaderBlock>(header);
    const int32_t version = header_->GetFFVersion();
    if (version < MinVersion || version > MaxVersion)
      throw hlff2::Error(fmt::UnsupportedVersionMessage(fileName, version, MinVersion, MaxVersion));

    // 4. The dictionary's stream blocks, in chain order.
    const uint32_t blockCount = file_->store->BlockCount();
    for (int32_t n = header_->GetDataDictBlockNum(); n != fmt::kNoBlock;) {
      // The block must lie inside the file, and the chain may not grow longer than the block
      // count. A loop such as 5 to 7 to 5 therefore keeps adding blocks until that limit is
      // reached and then throws.
      if (n <= 0 || static_cast<uint32_t>(n) >= blockCount || dictBlocks_.size() >= blockCount)
        throw NotADictionaryBlock(n);
      BlockPtr block = GetBlock(n);
      if (block->GetBlockType() != fmt::btStream) throw NotADictionaryBlock(n);
      dictBlocks_.push_back(block);
      n = block->GetNextBlock();
    }
    // Reached when DataDictBlockNum is itself kNoBlock.
    if (dictBlocks_.empty()) throw NotADictionaryBlock(fmt::kNoBlock);

    // 5. The index header, whatever its kind.
    const int32_t indexHeader = header_->GetIndexHeaderBlockNum();
    if (indexHeader != fmt::kNoBlock) {
      // A negative number goes through GetBlock only so that it throws its beyond-the-end error.
      // Peek then builds a TffIndexHeaderBlock directly, whatever kind the bytes declare.
      if (indexHeader < 0) GetBlock(indexHeader);
      indexHeader_ = std::make_shared<TffIndexHeaderBlock>(file_, static_cast<uint32_t>(indexHeader),
                                                           file_->store->Peek(static_cast<uint32_t>(indexHeader)));
    }

    // 6. The data dictionary.
    dict_ = std::make_unique<hlff2::Dictionary>(hlff2::ReadDictionary(file_->cache));
    // Handlers are attached only once every step has succeeded.
    SetEvents(*header_);
    if (indexHeader_) SetEvents(*indexHeader_);
  } catch (...) {
    // Partial state is cleared before the exception is passed on.
    Close();
    throw;
  }
}

void Tffv2FileInterface::ReportPackError(const std::string& message) {
  // Pack failures belong to no block, so the block argument is nullptr.
  if (onReportError_) onReportError_(nullptr, rcPackFailed, ErrorText(rcPackFailed, {message}));
}

void Tffv2FileInterface::Pack(const std::vector<int32_t>& dataBlocks) {
  packSucceeded_ = false;
  packedRecords_ = 0;
  const std::string path = fileName_;
  // Read before Close, which drops the cache; it is 0 when no file was open.
  const uint32_t blockSize = file_ ? file_->cache.BlockSize() : 0;
  Close();
  try {
    PackOptions options;
    options.outputVersion = OutputVersion;
    options.blockSize = blockSize;
    options.progress = [this](int percent) {
      if (OnPackProgress) OnPackProgress(*this, percent, 100);
    };
    packedRecords_ = PackTableFromBlocks(path, dataBlocks, options);
    packSucceeded_ = true;
  } catch (const std::exception& e) {
    // A failed pack is reported, not thrown, and the table is reopened either way.
    ReportPackError(e.what());
  }
  try {
    Open(path);
  } catch (const std::exception& e) {
    // A table that cannot be reopened counts as a failed pack even if the rebuild itself
    // succeeded.
    packSucceeded_ = false;
    ReportPackError(e.what());
  }
}

}  // namespace hlrepair
