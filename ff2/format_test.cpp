/*
 * Checks the format helpers on hand-built values: version numbers, block-size exponents, reference
 * and BLOB numbers, block signatures and index-header rows. Each test feeds edge values on both
 * sides of a limit, so a shifted bound in the helpers shows up as one failing expectation.
 */
#include "ff2/format.h"

#include <gtest/gtest.h>

namespace fmt = hlff2::format;

namespace {

TEST(Ff2Format, VersionTextAndRanges) {
  // The first digit is printed before the point and the last four after it, zero-padded, as 20000
  // gives "2.0000".
  EXPECT_EQ(fmt::VersionText(21500), "2.1500");
  EXPECT_EQ(fmt::VersionText(20000), "2.0000");
  EXPECT_EQ(fmt::VersionText(29999), "2.9999");
  EXPECT_FALSE(fmt::IsAcceptedVersion(19999));
  EXPECT_TRUE(fmt::IsAcceptedVersion(20000));
  EXPECT_TRUE(fmt::IsAcceptedVersion(29999));
  EXPECT_FALSE(fmt::IsAcceptedVersion(30000));
  // Output versions are a narrower band, 21000 to 21500, inside the accepted 20000 to 29999.
  EXPECT_FALSE(fmt::IsOutputVersion(20999));
  EXPECT_TRUE(fmt::IsOutputVersion(21000));
  EXPECT_TRUE(fmt::IsOutputVersion(21500));
  EXPECT_FALSE(fmt::IsOutputVersion(21501));
}

TEST(Ff2Format, Log2OfBlockSize) {
  const std::pair<int, int> cases[] = {{4096, 12}, {8192, 13}, {16384, 14}, {32768, 15}, {65536, 16}, {5000, 16}};
  for (auto [size, log2] : cases) EXPECT_EQ(fmt::Log2OfBlockSize(size), log2) << size;
}

TEST(Ff2Format, RefNumValidity) {
  // 4096-byte blocks, 20-byte slots.
  EXPECT_FALSE(fmt::IsValidRefNum(0, 12, 20));
  // Offsets 32 and 52 into the second block are one 20-byte slot apart and both valid; 40 falls
  // between them and is rejected.
  EXPECT_TRUE(fmt::IsValidRefNum(4096 + 32, 12, 20));
  EXPECT_TRUE(fmt::IsValidRefNum(4096 + 52, 12, 20));
  EXPECT_FALSE(fmt::IsValidRefNum(4096 + 40, 12, 20));
  // A damaged header's exponent, as the repair's index checks pass it on.
  for (int32_t log2 : {-1, 64, 100000}) EXPECT_FALSE(fmt::IsValidRefNum(4096 + 32, log2, 16)) << log2;
  // The high 32 bits print before the colon and the low 32 after it.
  EXPECT_EQ(fmt::RefText((uint64_t{1} << 32) | 4128), "1:4128");
  EXPECT_TRUE(fmt::RefIsNone(0x00000007FFFFFFFFull));
}

TEST(Ff2Format, BLOBNumValidity) {
  EXPECT_FALSE(fmt::IsValidBLOBNum(0, 12));
  EXPECT_TRUE(fmt::IsValidBLOBNum(4096 + 28, 12));
  EXPECT_TRUE(fmt::IsValidBLOBNum(4096 + 92, 12));
  EXPECT_FALSE(fmt::IsValidBLOBNum(4096 + 29, 12));
  EXPECT_FALSE(fmt::IsValidBLOBNum(4096 + 20, 12));
}

TEST(Ff2Format, BlockKindsAndIndexRows) {
  std::vector<uint8_t> b(4096, 0);
  fmt::EncodeFixed32(b.data(), fmt::kSigIndex);
  EXPECT_EQ(fmt::KindOf(b.data()), fmt::btIndexHeader);
  // With the same index signature, a 3 at byte 16 makes the block classify as btIndex instead of
  // btIndexHeader.
  b[16] = 3;
  EXPECT_EQ(fmt::KindOf(b.data()), fmt::btIndex);
  fmt::EncodeFixed32(b.data(), fmt::kSigFree);
  EXPECT_EQ(fmt::KindOf(b.data()), fmt::btFree);
  fmt::EncodeFixed32(b.data(), 0x12345678);
  EXPECT_EQ(fmt::KindOf(b.data()), fmt::btUnknown);
  uint8_t sig[4];
  fmt::EncodeFixed32(sig, fmt::kSigData);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sig), 4), "FFDH");

  std::vector<uint8_t> ih(4096, 0);
  fmt::index::SetRowKeyLength(ih.data(), 0, 8);
  fmt::index::SetRowKeyLength(ih.data(), 1, 5);
  fmt::index::SetRowKeyLength(ih.data(), 2, 9);
  fmt::index::SetRowKeyLength(ih.data(), 4, 9);
  // Rows 0 to 2 are counted but row 4 is not, because row 3 is left with a zero key length.
  EXPECT_EQ(fmt::index::DescribedIndexCount(ih.data()), 3u);
}

TEST(Ff2Format, LookupEntryUnused) {
  uint8_t zeros[12], effs[12], mixed[12];
  std::memset(zeros, '0', 12);
  std::memset(effs, 'F', 12);
  std::memset(mixed, '0', 12);
  mixed[11] = 'F';
  // Entries that are all '0' or all 'F' count as unused; mixing the two does not.
  EXPECT_TRUE(fmt::blob::LookupEntryUnused(zeros));
  EXPECT_TRUE(fmt::blob::LookupEntryUnused(effs));
  EXPECT_FALSE(fmt::blob::LookupEntryUnused(mixed));
}

}  // namespace
