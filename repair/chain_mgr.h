#pragma once
// The block chain manager: collects the blocks a scan visits (in any order) into chains by the
// links the blocks state, so that breaks in a chain, blocks outside every chain and the blocks
// that name a given block can be found and mended. The engine keeps one for the used data blocks
// (linked both ways) and one for the free blocks.
//
// Items are linked by their stated next links; the stated previous links are kept for
// FindReference. Chains are kept in a list in the order they were made, and items not yet linked
// to any other item wait in the orphan list in the order they were filed.
//
// Filing a block finds its successor (an orphan or the first item of a chain that it names as
// next) and its predecessor (an orphan or the last item of a chain that names it as next) through
// indexes by block number and by stated next, so filing n blocks takes time in proportion to n.
// When the block links the end of one chain or orphan to the start of another, the two become one
// chain: a sound chain whose blocks lie in the file in any order forms a single chain.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hlrepair {

class TffChainMgr {
 public:
  // Called with two block numbers for every link made: c follows a.
  using LinkCallback = std::function<void(int32_t a, int32_t c)>;

  // Numbers from 0 up to this are indexed in arrays rather than hash maps (a hint; any block
  // number works).
  void Reserve(uint32_t blockCount);

  // Files one scanned block with the links it states (-1 for none).
  void AddBlock(int32_t block, int32_t statedNext, int32_t statedPrev);
  // A single orphan and no chain: the orphan becomes the chain.
  void Finish();
  bool HasOrphans() const { return orphanListExists_ && orphanCount_ > 0; }
  // No orphans, and no chain or exactly one.
  bool IsSingleChain() const { return orphanCount_ == 0 && chainCount_ <= 1; }
  // The block number and stated next of the last item of the last chain; -1 with no chain.
  int32_t LastBlock() const;
  int32_t LastBlockNext() const;
  // The first item (orphans first, in order, then the chains in list order, each from its first
  // item) whose stated next or stated previous block is `block`. With clear, that link of the
  // item is set to -1 (the previous link when it names the block, else the next link).
  bool FindReference(int32_t block, bool clear, int32_t& referrer);
  // Appends every chain after the first to the first, in list order; the callback gets (last item
  // of the first chain, first item of the appended chain) for each link.
  void MergeChains(const LinkCallback& callback);
  // Appends every orphan, in order, to the last chain; the callback gets (orphan, the item it now
  // follows). With no chain, the orphan that is `preferredFirst` (else the first orphan) starts
  // one.
  void AttachOrphans(const LinkCallback& callback, int32_t preferredFirst = -1);
  void Clear();

  // Looking at the result. Chains in list order, each as its blocks in order.
  int ChainCount() const { return chainCount_; }
  std::vector<std::vector<int32_t>> Chains() const;
  std::vector<int32_t> Orphans() const;
  // The items of the first chain in order: block, stated next, stated previous.
  struct Link {
    int32_t block;
    int32_t statedNext;
    int32_t statedPrev;
  };
  std::vector<Link> FirstChain() const;

 private:
  static constexpr int32_t kNone = -1;
  static constexpr int32_t kUnplaced = -2;

  struct Item {
    int32_t block;
    int32_t next;      // stated next block
    int32_t prev;      // stated previous block
    int32_t nextItem;  // the following item in its chain
    int32_t chain;     // a chain id (see Root), kNone for an orphan
    int32_t sameBlock, sameNext, samePrev;  // index lists
  };
  struct Chain {
    int32_t first, last;
    int32_t prevChain, nextChain;
    int32_t parent;  // itself while alive; the chain it was joined into afterwards
  };

  // Heads of the index lists by key: arrays for small keys, a map for the rest.
  class KeyIndex {
   public:
    void Reserve(uint32_t n) { dense_.assign(n, kNone); }
    int32_t Head(int32_t key) const;
    // Makes item the new head for key and answers the old head.
    int32_t Push(int32_t key, int32_t item);
    void Clear();

   private:
    std::vector<int32_t> dense_;
    std::unordered_map<int32_t, int32_t> sparse_;
  };

  int32_t Root(int32_t chain) const;
  int32_t ChainOf(int32_t item) const { return items_[item].chain < 0 ? items_[item].chain : Root(items_[item].chain); }
  bool IsOrphan(int32_t item) const { return items_[item].chain == kNone; }

  int32_t OrphanWithBlock(int32_t block) const;
  int32_t OrphanWithNext(int32_t block) const;
  int32_t ChainStartingAt(int32_t block) const;
  int32_t ChainEndingBefore(int32_t block) const;

  void TakeOrphan(int32_t item);
  int32_t NewChain(int32_t firstItem);
  void Append(int32_t chain, int32_t item);
  void Prepend(int32_t chain, int32_t item);
  // Appends every item of `tail` to `head` and removes `tail` from the list; the result takes
  // the place of `keep` (head or tail).
  int32_t Join(int32_t head, int32_t tail, int32_t keep);
  void Unlink(int32_t chain);
  void SetStatedNext(int32_t item, int32_t next);
  void SetStatedPrev(int32_t item, int32_t prev);
  // Positions for FindReference: orphans before chains, chains in list order, items in order.
  void ComputeOrder() const;

  std::vector<Item> items_;
  mutable std::vector<Chain> chains_;  // parents are shortened by Root
  KeyIndex byBlock_, byNext_, byPrev_;
  // Items whose stated link changed after they were indexed, by the new value.
  std::unordered_multimap<int32_t, int32_t> movedNext_, movedPrev_;
  int32_t firstChain_ = kNone, lastChain_ = kNone;
  int chainCount_ = 0;
  int orphanCount_ = 0;
  bool orphanListExists_ = false;
  mutable std::vector<int64_t> order_;
  mutable bool orderValid_ = false;
};

}  // namespace hlrepair
