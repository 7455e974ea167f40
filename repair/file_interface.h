#pragma once
// The file interface: the repair engine's only door to a table file. It decides whether it can
// handle a file, opens it through the engine's block cache, hands out the block object of the
// right class for any block number, keeps the file header, index header and data dictionary of
// the open table at hand, makes the table summary, and packs the table.
//
// A registry of interfaces, one instance of each registered class for the whole process, lets the
// engine find the interface for a file. Tffv2FileInterface, for format versions 2.x, is
// registered when the process starts with the description "FF2 repair interface".
//
// Errors are hlff2::Error with the message shown to the user.

#include "ff2/block_cache.h"
#include "ff2/dictionary.h"
#include "repair/file_block.h"
#include "repair/general_file_info.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace hlrepair {

class TffFileInterface {
 public:
  // The interface, the position and the total.
  using PackProgressEvent = std::function<void(TffFileInterface& sender, int position, int total)>;

  TffFileInterface() = default;
  virtual ~TffFileInterface() = default;
  TffFileInterface(const TffFileInterface&) = delete;
  TffFileInterface& operator=(const TffFileInterface&) = delete;

  virtual int GetDictBlockCount() = 0;
  virtual BlockPtr GetDictBlock(int index) = 0;
  virtual ReportEvent GetOnReportError() = 0;
  virtual ReportEvent GetOnReportFix() = 0;
  virtual void SetOnReportError(ReportEvent handler) = 0;
  virtual void SetOnReportFix(ReportEvent handler) = 0;
  virtual void SetOutputVersion(int32_t version) = 0;
  virtual void Initialize() {}
  // Reads the first 4096 bytes: throws "\"name\" is not an FF2 table." for a shorter file and
  // answers whether the signature is a file header's and the version lies in this interface's
  // range.
  virtual bool CanHandle(const std::string& fileName);
  virtual void Close() = 0;
  // The object for block n (the caller sets OnGetInfo). Throws when the block cannot be read.
  virtual BlockPtr GetBlock(int32_t n) = 0;
  virtual std::shared_ptr<TffFileHeaderBlock> GetFileHeaderBlock() = 0;
  virtual std::unique_ptr<TffGeneralFileInfo> CreateFileInfo() = 0;
  virtual std::shared_ptr<TffIndexHeaderBlock> GetIndexHeaderBlock() = 0;
  // Opens for repair (read-write, exclusive; read-only and shared for a read-only file) or, with
  // readOnly, for reading only and shared.
  virtual void Open(const std::string& fileName, bool readOnly = false) = 0;
  // Rebuilds the table from the live records of dataBlocks, in that order, in the output version.
  // Never throws: a failure is reported as error 41 and the file is opened again in any case.
  virtual void Pack(const std::vector<int32_t>& dataBlocks) = 0;

  // Ours: how the last Pack ended, and how many records the new table holds.
  bool PackSucceeded() const { return packSucceeded_; }
  int64_t PackedRecordCount() const { return packedRecords_; }
  // Ours: what a failing block repair shows the user, passed to every block handed out.
  ShowMessageEvent OnShowMessage;

  int32_t MinVersion = 0;
  int32_t MaxVersion = 0;
  int32_t OutputVersion = 0;
  std::string Description;
  PackProgressEvent OnPackProgress;

 protected:
  bool packSucceeded_ = false;
  int64_t packedRecords_ = 0;
};

// The interface for format versions 2.0000 to 2.9999.
class Tffv2FileInterface : public TffFileInterface {
 public:
  static constexpr size_t kCacheRamLimit = 20u * 1024 * 1024;

  ~Tffv2FileInterface() override;

  int GetDictBlockCount() override { return static_cast<int>(dictBlocks_.size()); }
  BlockPtr GetDictBlock(int index) override;
  ReportEvent GetOnReportError() override { return onReportError_; }
  ReportEvent GetOnReportFix() override { return onReportFix_; }
  void SetOnReportError(ReportEvent handler) override;
  void SetOnReportFix(ReportEvent handler) override;
  void SetOutputVersion(int32_t version) override;
  void Initialize() override;
  void Close() override;
  BlockPtr GetBlock(int32_t n) override;
  std::shared_ptr<TffFileHeaderBlock> GetFileHeaderBlock() override;
  std::unique_ptr<TffGeneralFileInfo> CreateFileInfo() override;
  std::shared_ptr<TffIndexHeaderBlock> GetIndexHeaderBlock() override;
  void Open(const std::string& fileName, bool readOnly = false) override;
  void Pack(const std::vector<int32_t>& dataBlocks) override;

  bool IsOpen() const { return file_ != nullptr; }
  const hlff2::Dictionary* Dictionary() const { return dict_.get(); }
  const std::string& FileName() const { return fileName_; }

 private:
  void SetEvents(TffFileBlock& block) const;
  void ReportPackError(const std::string& message);

  std::shared_ptr<OpenTableFile> file_;
  std::string fileName_;
  std::shared_ptr<TffFileHeaderBlock> header_;
  std::shared_ptr<TffIndexHeaderBlock> indexHeader_;
  std::vector<BlockPtr> dictBlocks_;
  std::unique_ptr<hlff2::Dictionary> dict_;
  ReportEvent onReportError_;
  ReportEvent onReportFix_;
};

// The registry: one instance per registered class, owned by the registry.
namespace registry {
// Makes an instance, initializes it and adds it; an instance whose Initialize fails is dropped
// without a word.
void Register(std::unique_ptr<TffFileInterface> instance, const std::string& description);
template <class T>
void Register(const std::string& description) {
  Register(std::make_unique<T>(), description);
}
// Frees and removes every registered instance of exactly the class of `sample`.
void Unregister(const std::type_info& type);
template <class T>
void Unregister() {
  Unregister(typeid(T));
}
// The first registered instance (in registration order) that handles the file, or nullptr. An
// exception from CanHandle goes on to the caller.
TffFileInterface* Find(const std::string& fileName);
// Every registered instance, in order.
std::vector<TffFileInterface*> Interfaces();
}  // namespace registry

// The description Tffv2FileInterface is registered with.
extern const char* const kFF2InterfaceDescription;
// The name a pack (and the engine's rebuild) gives the new file beside the table: path + this.
extern const char* const kRebuildSuffix;

}  // namespace hlrepair
