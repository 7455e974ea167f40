#include "repair/chain_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace hlrepair {
namespace {

using Chains = std::vector<std::vector<int32_t>>;

// Files blocks 1..n in block order whose links run in the given order (a sound doubly linked chain).
TffChainMgr FileChain(const std::vector<int32_t>& order) {
  std::vector<int32_t> next(order.size() + 1, -1), prev(order.size() + 1, -1);
  for (size_t i = 0; i < order.size(); ++i) {
    if (i > 0) prev[order[i]] = order[i - 1];
    if (i + 1 < order.size()) next[order[i]] = order[i + 1];
  }
  TffChainMgr m;
  for (int32_t b = 1; b <= static_cast<int32_t>(order.size()); ++b) m.AddBlock(b, next[b], prev[b]);
  m.Finish();
  return m;
}

TEST(ChainMgr, SingleBlockIsAnOrphanUntilFinish) {
  TffChainMgr m;
  m.AddBlock(7, -1, -1);
  EXPECT_TRUE(m.HasOrphans());
  EXPECT_FALSE(m.IsSingleChain());
  m.Finish();
  EXPECT_FALSE(m.HasOrphans());
  EXPECT_TRUE(m.IsSingleChain());
  EXPECT_EQ(m.Chains(), (Chains{{7}}));
  EXPECT_EQ(m.LastBlock(), 7);
  EXPECT_EQ(m.LastBlockNext(), -1);
}

// A sound chain is one chain whatever order its blocks lie in; the chain follows the links.
TEST(ChainMgr, SoundChainInAnyBlockOrderIsOneChain) {
  const std::vector<std::vector<int32_t>> orders = {
      {1, 2, 3}, {3, 2, 1}, {2, 3, 1}, {3, 1, 2}, {1, 3, 2}, {2, 1, 3}, {2, 4, 1, 3}, {4, 1, 3, 2}, {1, 3, 5, 2, 4}};
  for (const auto& order : orders) {
    TffChainMgr m = FileChain(order);
    EXPECT_TRUE(m.IsSingleChain()) << ::testing::PrintToString(order);
    EXPECT_FALSE(m.HasOrphans());
    EXPECT_EQ(m.Chains(), (Chains{order}));
  }
  std::mt19937 random(42);
  for (int n : {2, 10, 1000, 20000}) {
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 1);
    std::shuffle(order.begin(), order.end(), random);
    TffChainMgr m = FileChain(order);
    EXPECT_TRUE(m.IsSingleChain()) << n;
    ASSERT_EQ(m.Chains().size(), 1u);
    EXPECT_EQ(m.Chains().front(), order);
  }
}

TEST(ChainMgr, BlocksThatNameNoOtherStayOrphans) {
  TffChainMgr m;
  m.AddBlock(1, -1, -1);
  m.AddBlock(2, -1, -1);
  m.Finish();
  EXPECT_TRUE(m.HasOrphans());
  EXPECT_FALSE(m.IsSingleChain());
  EXPECT_EQ(m.Orphans(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(m.LastBlock(), -1);
}

TEST(ChainMgr, FindReferenceClearsTheLinkThatNamesTheBlock) {
  TffChainMgr m;
  m.AddBlock(1, 2, -1);
  m.AddBlock(2, -1, 9);  // names 9 as its previous block
  m.Finish();
  int32_t referrer = 0;
  ASSERT_TRUE(m.FindReference(9, true, referrer));
  EXPECT_EQ(referrer, 2);
  EXPECT_FALSE(m.FindReference(9, false, referrer));
  EXPECT_EQ(referrer, -1);
  // Its next link is untouched: block 1 still reaches it, and it is still the chain's end.
  EXPECT_EQ(m.Chains(), (Chains{{1, 2}}));
  // A next link is found and cleared the same way, orphans before chains.
  m.AddBlock(5, 3, -1);
  ASSERT_TRUE(m.FindReference(2, false, referrer));
  EXPECT_EQ(referrer, 1);
  ASSERT_TRUE(m.FindReference(3, true, referrer));
  EXPECT_EQ(referrer, 5);
  EXPECT_FALSE(m.FindReference(3, false, referrer));
}

// Broken chains keep the results of filing in block order: MergeChains joins them in the order
// they were made, AttachOrphans appends the orphans in the order they were filed.
TEST(ChainMgr, MergeAndAttachJoinWhatIsBroken) {
  TffChainMgr m;
  m.AddBlock(1, 2, -1);
  m.AddBlock(2, -1, 1);   // chain [1, 2] ends here: its next link was lost
  m.AddBlock(3, -1, -1);  // an orphan
  m.AddBlock(4, 5, 99);
  m.AddBlock(5, -1, 4);   // chain [4, 5]
  m.AddBlock(6, 77, -1);  // an orphan naming a block that is not there
  m.Finish();
  EXPECT_EQ(m.Chains(), (Chains{{1, 2}, {4, 5}}));
  EXPECT_EQ(m.Orphans(), (std::vector<int32_t>{3, 6}));

  std::vector<std::pair<int32_t, int32_t>> links;
  auto record = [&](int32_t a, int32_t c) { links.emplace_back(a, c); };
  m.MergeChains(record);
  EXPECT_EQ(links, (std::vector<std::pair<int32_t, int32_t>>{{2, 4}}));
  EXPECT_EQ(m.Chains(), (Chains{{1, 2, 4, 5}}));
  links.clear();
  m.AttachOrphans(record);
  EXPECT_EQ(links, (std::vector<std::pair<int32_t, int32_t>>{{3, 5}, {6, 3}}));
  EXPECT_EQ(m.Chains(), (Chains{{1, 2, 4, 5, 3, 6}}));
  EXPECT_TRUE(m.IsSingleChain());
  // The attached orphan keeps the next link it stated.
  EXPECT_EQ(m.LastBlock(), 6);
  EXPECT_EQ(m.LastBlockNext(), 77);
}

TEST(ChainMgr, AttachOrphansWithoutAChainStartsAtThePreferredOrphan) {
  TffChainMgr m;
  for (int32_t b : {1, 2, 3}) m.AddBlock(b, -1, -1);
  m.Finish();
  std::vector<std::pair<int32_t, int32_t>> links;
  m.AttachOrphans([&](int32_t a, int32_t c) { links.emplace_back(a, c); }, 2);
  EXPECT_EQ(m.Chains(), (Chains{{2, 1, 3}}));
  EXPECT_EQ(links, (std::vector<std::pair<int32_t, int32_t>>{{1, 2}, {3, 1}}));
}

// A chain that runs back into itself is kept as one chain that ends by naming a block again.
TEST(ChainMgr, LoopingChainEndsNamingABlock) {
  TffChainMgr m;
  m.AddBlock(1, 2, 3);
  m.AddBlock(2, 3, 1);
  m.AddBlock(3, 1, 2);
  m.Finish();
  EXPECT_TRUE(m.IsSingleChain());
  EXPECT_EQ(m.Chains(), (Chains{{3, 1, 2}}));
  EXPECT_EQ(m.LastBlockNext(), 3);
}

}  // namespace
}  // namespace hlrepair
