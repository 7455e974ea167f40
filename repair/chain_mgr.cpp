/*
 * Rebuilds the order of a table's linked blocks from each block's stated next and prev block
 * numbers, taking the blocks one at a time in whatever order the caller adds them. Each added
 * block becomes an item, indexed by its block number, its stated next and its stated prev.
 * AddBlock links it at once to an orphan or a chain it connects to, so chains grow and join as
 * missing links arrive; a block that connects to nothing yet stays an orphan. Chains form a doubly
 * linked list in creation order, and an absorbed chain keeps its record with a parent pointing to
 * the chain that kept it, which Root follows. After all blocks are in, Finish, MergeChains and
 * AttachOrphans mend the result into one chain, reporting each link they make, and FindReference
 * tells which placed item names a given block.
 */
#include "repair/chain_mgr.h"

#include <algorithm>
#include <limits>

namespace hlrepair {

// ---------------------------------------------------------------------------------------------
// KeyIndex

int32_t TffChainMgr::KeyIndex::Head(int32_t key) const {
  // Keys inside the reserved dense range are found by position; any other key, kNone included, is
  // looked up in the sparse map.
  if (key >= 0 && static_cast<size_t>(key) < dense_.size()) return dense_[static_cast<size_t>(key)];
  auto it = sparse_.find(key);
  return it == sparse_.end() ? kNone : it->second;
}

int32_t TffChainMgr::KeyIndex::Push(int32_t key, int32_t item) {
  // The new item becomes the key's head and the old head is returned for the caller to store in
  // the item's same-key field, so each key's items form a list, newest first; kNone when the key
  // had no item yet.
  if (key >= 0 && static_cast<size_t>(key) < dense_.size()) return std::exchange(dense_[static_cast<size_t>(key)], item);
  auto [it, fresh] = sparse_.try_emplace(key, item);
  if (fresh) return kNone;
  return std::exchange(it->second, item);
}

void TffChainMgr::KeyIndex::Clear() {
  // The dense range keeps its size, so a cleared index needs no new Reserve.
  std::fill(dense_.begin(), dense_.end(), kNone);
  sparse_.clear();
}

// ---------------------------------------------------------------------------------------------
// Lookups

void TffChainMgr::Reserve(uint32_t blockCount) {
  // The +1 leaves room for the key blockCount itself, and the min keeps that sum within int32.
  const uint32_t n = std::min<uint32_t>(blockCount, std::numeric_limits<int32_t>::max() - 1) + 1;
  byBlock_.Reserve(n);
  byNext_.Reserve(n);
  byPrev_.Reserve(n);
  // Items are reserved only up to 1<<20, so a huge block count does not allocate everything up
  // front.
  items_.reserve(std::min<uint32_t>(n, 1u << 20));
}

// Union-find with path compression, rewriting parents even in this const method: with parents
// 3→1→0, Root(3) returns 0 and leaves 3 pointing straight at 0.
int32_t TffChainMgr::Root(int32_t chain) const {
  auto& chains = chains_;
  int32_t root = chain;
  while (chains[root].parent != root) root = chains[root].parent;
  while (chains[chain].parent != root) chain = std::exchange(chains[chain].parent, root);
  return root;
}

// The item of an index list that matches, lowest item number first (the orphan list's order).
int32_t TffChainMgr::OrphanWithBlock(int32_t block) const {
  int32_t best = kNone;
  // The index lists items by block number, so a block added twice yields several candidates; the
  // lowest item number wins.
  for (int32_t i = byBlock_.Head(block); i != kNone; i = items_[i].sameBlock)
    if (IsOrphan(i) && (best == kNone || i < best)) best = i;
  return best;
}

int32_t TffChainMgr::OrphanWithNext(int32_t block) const {
  int32_t best = kNone;
  auto consider = [&](int32_t i) {
    // The next == block test drops items still indexed under block whose stated next has since
    // changed; movedNext_ supplies items changed to block after they were indexed.
    if (items_[i].next == block && IsOrphan(i) && (best == kNone || i < best)) best = i;
  };
  for (int32_t i = byNext_.Head(block); i != kNone; i = items_[i].sameNext) consider(i);
  auto [from, to] = movedNext_.equal_range(block);
  for (auto it = from; it != to; ++it) consider(it->second);
  return best;
}

// The first chain in list order (chains never move, so the lowest id) whose first item is block.
int32_t TffChainMgr::ChainStartingAt(int32_t block) const {
  int32_t best = kNone;
  for (int32_t i = byBlock_.Head(block); i != kNone; i = items_[i].sameBlock) {
    // A negative chain is an orphan or an unplaced item; Root is needed because the item's chain
    // may have been absorbed.
    if (items_[i].chain < 0) continue;
    const int32_t c = Root(items_[i].chain);
    if (chains_[c].first == i && (best == kNone || c < best)) best = c;
  }
  return best;
}

int32_t TffChainMgr::ChainEndingBefore(int32_t block) const {
  int32_t best = kNone;
  auto consider = [&](int32_t i) {
    if (items_[i].next != block || items_[i].chain < 0) return;
    const int32_t c = Root(items_[i].chain);
    if (chains_[c].last == i && (best == kNone || c < best)) best = c;
  };
  for (int32_t i = byNext_.Head(block); i != kNone; i = items_[i].sameNext) consider(i);
  auto [from, to] = movedNext_.equal_range(block);
  for (auto it = from; it != to; ++it) consider(it->second);
  return best;
}

// ---------------------------------------------------------------------------------------------
// Building chains

void TffChainMgr::TakeOrphan(int32_t item) {
  // Until NewChain, Append or Prepend places it, the item belongs to neither the orphans nor any
  // chain.
  items_[item].chain = kUnplaced;
  --orphanCount_;
}

int32_t TffChainMgr::NewChain(int32_t firstItem) {
  const auto id = static_cast<int32_t>(chains_.size());
  // The new chain is its own parent and goes at the end of the chain list.
  chains_.push_back({firstItem, firstItem, lastChain_, kNone, id});
  if (lastChain_ != kNone) chains_[lastChain_].nextChain = id;
  else firstChain_ = id;
  lastChain_ = id;
  ++chainCount_;
  items_[firstItem].chain = id;
  items_[firstItem].nextItem = kNone;
  return id;
}

void TffChainMgr::Append(int32_t chain, int32_t item) {
  // Append and Prepend index chains_ directly, so chain must be a root.
  items_[chains_[chain].last].nextItem = item;
  chains_[chain].last = item;
  items_[item].nextItem = kNone;
  items_[item].chain = chain;
}

void TffChainMgr::Prepend(int32_t chain, int32_t item) {
  items_[item].nextItem = chains_[chain].first;
  chains_[chain].first = item;
  items_[item].chain = chain;
}

void TffChainMgr::Unlink(int32_t chain) {
  Chain& c = chains_[chain];
  if (c.prevChain != kNone) chains_[c.prevChain].nextChain = c.nextChain;
  else firstChain_ = c.nextChain;
  if (c.nextChain != kNone) chains_[c.nextChain].prevChain = c.prevChain;
  else lastChain_ = c.prevChain;
  c.prevChain = c.nextChain = kNone;
  --chainCount_;
}

// The combined chain runs from head's first item to tail's last under keep; the other record stays
// in chains_ with keep as its parent, so items still labelled with it resolve through Root.
int32_t TffChainMgr::Join(int32_t head, int32_t tail, int32_t keep) {
  items_[chains_[head].last].nextItem = chains_[tail].first;
  const int32_t gone = keep == head ? tail : head;
  chains_[keep].first = chains_[head].first;
  chains_[keep].last = chains_[tail].last;
  Unlink(gone);
  chains_[gone].parent = keep;
  return keep;
}

void TffChainMgr::SetStatedNext(int32_t item, int32_t next) {
  items_[item].next = next;
  // The byNext_ list still holds the old value; movedNext_ lets lookups find the item under its
  // new next. Clearing to kNone records nothing.
  if (next != kNone) movedNext_.emplace(next, item);
}

void TffChainMgr::SetStatedPrev(int32_t item, int32_t prev) {
  items_[item].prev = prev;
  if (prev != kNone) movedPrev_.emplace(prev, item);
}

void TffChainMgr::AddBlock(int32_t block, int32_t statedNext, int32_t statedPrev) {
  const auto id = static_cast<int32_t>(items_.size());
  Item item{block, statedNext, statedPrev, kNone, kUnplaced, kNone, kNone, kNone};
  item.sameBlock = byBlock_.Push(block, id);
  item.sameNext = byNext_.Push(statedNext, id);
  item.samePrev = byPrev_.Push(statedPrev, id);
  items_.push_back(item);
  orderValid_ = false;

  // The successor: an orphan that is the block named as next (taken out of the orphan list), or
  // else a chain that starts with it. The predecessor: an orphan or the end of a chain naming this
  // block as its next.
  const int32_t succ = orphanListExists_ ? OrphanWithBlock(statedNext) : kNone;
  if (succ != kNone) TakeOrphan(succ);
  const int32_t pred = orphanListExists_ ? OrphanWithNext(block) : kNone;
  const int32_t predChain = ChainEndingBefore(block);
  const int32_t succChain = succ == kNone ? ChainStartingAt(statedNext) : kNone;

  // The chain ending before this block is not joined in this case.
  if (succ == kNone && pred != kNone) {
    // The orphan before it: a new chain of the two, or, when a chain starts at its next, that
    // chain with the two in front.
    TakeOrphan(pred);
    if (succChain != kNone) {
      Prepend(succChain, id);
      Prepend(succChain, pred);
    } else {
      Append(NewChain(pred), id);
    }
    return;
  }
  if (succ == kNone && succChain != kNone) {
    // In front of the chain that starts at its next, joined to a chain that ends before it.
    Prepend(succChain, id);
    if (predChain != kNone && predChain != succChain) Join(predChain, succChain, std::min(predChain, succChain));
    return;
  }
  // Trace: adding 5 (next 7) leaves an orphan; adding 7 (next 9) finds that orphan as pred and
  // makes chain [5,7]; adding 9 (next 3) finds that chain ending before it and lands here, giving
  // [5,7,9].
  if (predChain != kNone) {
    Append(predChain, id);
    if (succ != kNone) Append(predChain, succ);
    return;
  }
  if (succ != kNone) {
    // A new chain of it and its successor, behind an orphan that names it as next.
    int32_t chain;
    if (pred != kNone) {
      TakeOrphan(pred);
      chain = NewChain(pred);
      Append(chain, id);
    } else {
      chain = NewChain(id);
    }
    Append(chain, succ);
    return;
  }
  // Nothing links to or from it yet; later blocks find it through OrphanWithBlock and
  // OrphanWithNext.
  items_[id].chain = kNone;
  orphanListExists_ = true;
  ++orphanCount_;
}

void TffChainMgr::Finish() {
  // Only a lone orphan with no chain at all becomes a chain of one; any other state is left for
  // MergeChains and AttachOrphans.
  if (orphanCount_ != 1 || chainCount_ != 0) return;
  for (int32_t i = 0; i < static_cast<int32_t>(items_.size()); ++i) {
    if (IsOrphan(i)) {
      TakeOrphan(i);
      NewChain(i);
      orderValid_ = false;
      return;
    }
  }
}

int32_t TffChainMgr::LastBlock() const {
  // The block and stated next of the last item of the last chain in list order, or kNone when
  // there is no chain.
  return lastChain_ == kNone ? kNone : items_[chains_[lastChain_].last].block;
}

int32_t TffChainMgr::LastBlockNext() const {
  return lastChain_ == kNone ? kNone : items_[chains_[lastChain_].last].next;
}

// ---------------------------------------------------------------------------------------------
// Mending

void TffChainMgr::ComputeOrder() const {
  if (orderValid_) return;
  // Orphans rank by item number, ahead of every chained item, which ranks by position along the
  // chain list: with items 0 and 1 chained and 2 an orphan, the orders are 3, 4 and 2. Unplaced
  // items keep the maximum.
  order_.assign(items_.size(), std::numeric_limits<int64_t>::max());
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].chain == kNone) order_[i] = static_cast<int64_t>(i);
  int64_t position = static_cast<int64_t>(items_.size());
  for (int32_t c = firstChain_; c != kNone; c = chains_[c].nextChain)
    for (int32_t i = chains_[c].first; i != kNone; i = items_[i].nextItem) order_[i] = position++;
  orderValid_ = true;
}

// The earliest item in that order naming block as next or prev is the referrer; with clear set its
// link to block is removed, the prev link first when both name it.
bool TffChainMgr::FindReference(int32_t block, bool clear, int32_t& referrer) {
  ComputeOrder();
  int32_t best = kNone;
  auto consider = [&](int32_t i) {
    if (items_[i].chain == kUnplaced) return;
    if (items_[i].next != block && items_[i].prev != block) return;
    if (best == kNone || order_[i] < order_[best]) best = i;
  };
  for (int32_t i = byNext_.Head(block); i != kNone; i = items_[i].sameNext) consider(i);
  for (int32_t i = byPrev_.Head(block); i != kNone; i = items_[i].samePrev) consider(i);
  for (auto* moved : {&movedNext_, &movedPrev_}) {
    auto [from, to] = moved->equal_range(block);
    for (auto it = from; it != to; ++it) consider(it->second);
  }
  referrer = best == kNone ? kNone : items_[best].block;
  if (best != kNone && clear) {
    if (items_[best].prev == block) SetStatedPrev(best, kNone);
    else SetStatedNext(best, kNone);
  }
  return best != kNone;
}

// Every later chain, in list order, is appended to the first; the two joint items get stated next
// and prev naming each other, and callback receives (earlier block, later block).
void TffChainMgr::MergeChains(const LinkCallback& callback) {
  if (firstChain_ == kNone) return;
  const int32_t first = firstChain_;
  for (int32_t c = chains_[first].nextChain; c != kNone;) {
    const int32_t following = chains_[c].nextChain;
    const int32_t a = chains_[first].last;
    const int32_t b = chains_[c].first;
    items_[a].nextItem = b;
    SetStatedNext(a, items_[b].block);
    SetStatedPrev(b, items_[a].block);
    chains_[first].last = chains_[c].last;
    if (callback) callback(items_[a].block, items_[b].block);
    Unlink(c);
    chains_[c].parent = first;
    c = following;
  }
  orderValid_ = false;
}

// Orphans are taken in item-number order; with no chain yet, the orphan holding preferredFirst
// starts one, else the lowest-numbered orphan.
void TffChainMgr::AttachOrphans(const LinkCallback& callback, int32_t preferredFirst) {
  if (orphanCount_ == 0) return;
  std::vector<int32_t> orphans;
  for (int32_t i = 0; i < static_cast<int32_t>(items_.size()); ++i)
    if (IsOrphan(i)) orphans.push_back(i);
  if (lastChain_ == kNone) {
    int32_t start = preferredFirst == kNone ? kNone : OrphanWithBlock(preferredFirst);
    if (start == kNone) start = orphans.front();
    TakeOrphan(start);
    NewChain(start);
  }
  for (int32_t o : orphans) {
    // Skips the orphan that just started the chain.
    if (!IsOrphan(o)) continue;
    const int32_t c = chains_[lastChain_].last;
    TakeOrphan(o);
    Append(lastChain_, o);
    // Arguments here are (attached block, block it follows), the reverse of MergeChains' order.
    if (callback) callback(items_[o].block, items_[c].block);
  }
  orderValid_ = false;
}

void TffChainMgr::Clear() {
  // The dense key ranges stay reserved; all items, chains and moved links go.
  items_.clear();
  chains_.clear();
  byBlock_.Clear();
  byNext_.Clear();
  byPrev_.Clear();
  movedNext_.clear();
  movedPrev_.clear();
  firstChain_ = lastChain_ = kNone;
  chainCount_ = orphanCount_ = 0;
  orphanListExists_ = false;
  orderValid_ = false;
}

// ---------------------------------------------------------------------------------------------
// Looking at the result

std::vector<std::vector<int32_t>> TffChainMgr::Chains() const {
  std::vector<std::vector<int32_t>> out;
  for (int32_t c = firstChain_; c != kNone; c = chains_[c].nextChain) {
    out.emplace_back();
    for (int32_t i = chains_[c].first; i != kNone; i = items_[i].nextItem) out.back().push_back(items_[i].block);
  }
  return out;
}

std::vector<int32_t> TffChainMgr::Orphans() const {
  std::vector<int32_t> out;
  // Orphans are those with chain kNone, in item-number order, so items still unplaced are not
  // listed.
  for (const Item& item : items_)
    if (item.chain == kNone) out.push_back(item.block);
  return out;
}

std::vector<TffChainMgr::Link> TffChainMgr::FirstChain() const {
  std::vector<Link> out;
  if (firstChain_ == kNone) return out;
  for (int32_t i = chains_[firstChain_].first; i != kNone; i = items_[i].nextItem)
    out.push_back({items_[i].block, items_[i].next, items_[i].prev});
  return out;
}

}  // namespace hlrepair
