/*
 * Tests framing, the value codec and the request bodies. The frame tests feed a parser whole
 * streams, split streams and single bytes. They also check that bad streams are refused and stay
 * refused. The codec and body tests round-trip values, then cut the bytes at every length to check
 * that each truncation throws ProtocolError.
 */
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/requests.h"

#include <gtest/gtest.h>

namespace hlproto {
namespace {

using Result = FrameParser::Result;

std::vector<uint8_t> Body(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(FrameParser, FramesArriveWholeSplitByteByByteAndBackToBack) {
  auto a = EncodeFrame(kHello, 7, Body("first"));
  auto b = EncodeFrame(kOk, 8, {});
  // Two frames back to back: a is 8 + 6 + 5 = 19 bytes and b is 14, so the stream is 33 bytes.
  std::vector<uint8_t> stream = a;
  stream.insert(stream.end(), b.begin(), b.end());

  // All at once: two frames out of one buffer.
  FrameParser p;
  size_t used = 0;
  // Given the whole stream, Feed takes only the first frame and reports its 19 bytes in used,
  // leaving b for the next call.
  ASSERT_EQ(p.Feed(stream.data(), stream.size(), used), Result::kGood);
  EXPECT_EQ(used, a.size());
  EXPECT_EQ(p.Current().kind, kHello);
  EXPECT_EQ(p.Current().requestId, 7u);
  EXPECT_EQ(p.Current().body, Body("first"));
  size_t used2 = 0;
  ASSERT_EQ(p.Feed(stream.data() + used, stream.size() - used, used2), Result::kGood);
  EXPECT_EQ(p.Current().kind, kOk);
  EXPECT_TRUE(p.Current().body.empty());

  // A whole frame and the start of the next, then the rest of it.
  FrameParser s;
  // Three bytes of b is less than its 8-byte header, so the second Feed keeps them and answers
  // kNeedMore.
  const size_t split = a.size() + 3;
  ASSERT_EQ(s.Feed(stream.data(), split, used), Result::kGood);
  EXPECT_EQ(used, a.size());
  EXPECT_EQ(s.Current().body, Body("first"));
  EXPECT_EQ(s.Feed(stream.data() + used, split - used, used2), Result::kNeedMore);
  EXPECT_EQ(used2, 3u);
  // The rest of b completes it through the byte-wise path, since three header bytes are already
  // held.
  ASSERT_EQ(s.Feed(stream.data() + split, stream.size() - split, used2), Result::kGood);
  EXPECT_EQ(s.Current().kind, kOk);
  EXPECT_EQ(s.Current().requestId, 8u);

  // One byte at a time: need-more until the last byte of each frame.
  FrameParser q;
  int good = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    // Every single byte is consumed; kGood comes only on the 19th and the 33rd byte.
    Result r = q.Feed(&stream[i], 1, used);
    EXPECT_EQ(used, 1u);
    if (r == Result::kGood) ++good;
    else EXPECT_EQ(r, Result::kNeedMore) << "byte " << i;
  }
  EXPECT_EQ(good, 2);
}

TEST(FrameParser, BadStreamsAreRefusedAndStayBad) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"garbage", Body("GET / HTTP/1.0\r\n\r\n")},
      {"wrong magic after one good byte", Body("HX")},
      {"length below the minimum", {'H', 'L', 'F', '2', 5, 0, 0, 0}},
      {"length above the maximum", {'H', 'L', 'F', '2', 0xff, 0xff, 0xff, 0xff}},
      // The same with the bytes of a whole small frame behind the header.
      {"length below the minimum, bytes after", {'H', 'L', 'F', '2', 5, 0, 0, 0, 1, 0, 2, 0, 0, 0, 9}},
      {"length above the maximum, bytes after", {'H', 'L', 'F', '2', 0xff, 0xff, 0xff, 0xff, 1, 0, 2, 0, 0, 0, 9}},
  };
  for (const auto& c : cases) {
    FrameParser p;
    size_t used = 0;
    EXPECT_EQ(p.Feed(c.bytes.data(), c.bytes.size(), used), Result::kBad) << c.what;
    EXPECT_FALSE(p.Error().empty()) << c.what;
    auto good = EncodeFrame(kOk, 1, {});
    // A valid frame fed after kBad is still refused, because the parser never leaves that state.
    EXPECT_EQ(p.Feed(good.data(), good.size(), used), Result::kBad) << c.what << ": must stay bad";
  }
  // A smaller limit of our own is honoured.
  FrameParser small(64);
  auto big = EncodeFrame(kOk, 1, std::vector<uint8_t>(100, 'x'));
  size_t used = 0;
  EXPECT_EQ(small.Feed(big.data(), big.size(), used), Result::kBad);
}

TEST(Codec, ReaderNeverReadsPastTheEnd) {
  // Writes a count, a string, a list and three tagged values, then reads them back in the same
  // order.
  Writer w;
  w.U32(3).Str("abc").StrList({"x", "yz"});
  EncodeValue(w, hlff2::Value{std::string("t")});
  EncodeValue(w, hlff2::Value{hlff2::DateTime{123}});
  EncodeValue(w, hlff2::Value{hlff2::Bytes{1, 2, 3}});
  const auto& bytes = w.Bytes();
  Reader r(bytes);
  EXPECT_EQ(r.U32(), 3u);
  EXPECT_EQ(r.Str(), "abc");
  EXPECT_EQ(r.StrList(), (std::vector<std::string>{"x", "yz"}));
  EXPECT_EQ(DecodeValue(r), hlff2::Value{std::string("t")});
  EXPECT_EQ(DecodeValue(r), hlff2::Value{hlff2::DateTime{123}});
  EXPECT_EQ(DecodeValue(r), (hlff2::Value{hlff2::Bytes{1, 2, 3}}));
  EXPECT_NO_THROW(r.End());

  // Every truncation of the same bytes throws instead of reading beyond.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Reader t(bytes.data(), n);
    EXPECT_THROW({
      t.U32(); t.Str(); t.StrList(); DecodeValue(t); DecodeValue(t); DecodeValue(t);
    }, ProtocolError) << "length " << n;
  }
  // A list count that cannot fit the bytes left is refused before anything is allocated.
  Writer lie;
  // No bytes follow this count, so no list of that size can be read from them.
  lie.U32(0xfffffff0u);
  Reader lr(lie.Bytes());
  EXPECT_THROW(lr.StrList(), ProtocolError);
}

TEST(Requests, EachKindHasOneRequestStructNamingThatKind) {
  int requests = 0;
  // Every 16-bit kind is tried: VisitRequestType must visit exactly those below kOk that KindName
  // names, and hand over a struct whose kKind is that kind.
  for (int kind = 0; kind < 0x10000; ++kind) {
    bool visited = VisitRequestType(static_cast<uint16_t>(kind), [&](auto request) {
      EXPECT_EQ(decltype(request)::kKind, kind);
      ++requests;
    });
    EXPECT_EQ(visited, kind < kOk && KindName(static_cast<uint16_t>(kind)).rfind("kind ", 0) != 0) << kind;
  }
  // Each visit counts once, so 29 is the number of kinds VisitRequestType accepts.
  EXPECT_EQ(requests, 29);
}

TEST(Requests, BodiesRoundTripAndRefuseShortOrLongBytes) {
  ReadRowsReply rows;
  rows.rows = {{7, {"a", ""}}, {9, {}}};
  InsertRecordRequest insert{3, {{hlff2::Value{int64_t{5}}, hlff2::Value{std::monostate{}}}}};
  // check encodes, decodes and re-encodes to compare the bytes. It then requires every shorter
  // prefix, and the body with one extra byte, to throw, so DecodeBody must consume exactly the
  // whole body.
  auto check = [](const auto& message) {
    using Message = std::decay_t<decltype(message)>;
    const std::vector<uint8_t> body = EncodeBody(message);
    EXPECT_EQ(EncodeBody(DecodeBody<Message>(body)), body);
    for (size_t n = 0; n < body.size(); ++n)
      EXPECT_THROW(DecodeBody<Message>(std::vector<uint8_t>(body.begin(), body.begin() + n)), ProtocolError) << n;
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_THROW(DecodeBody<Message>(longer), ProtocolError);
  };
  check(rows);
  check(insert);
  // The nonces and proofs here are 32 bytes, the sizes handshake.h gives kNonceSize and
  // kProofSize.
  check(HelloRequest{kProtocolVersion, "aClient", "HourloomServer", std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2)});
  check(HelloReply{"HourloomServer", std::vector<uint8_t>(32, 3)});
  check(Challenge{kProtocolVersion, std::vector<uint8_t>(32, 4)});
  check(CopyRecordsRequest{1, 2, false});
  // A count of rows or values that the bytes left cannot hold is refused before allocating.
  Writer lie;
  // The same four bytes must fail as a row list and as a value list.
  lie.U32(0xfffffff0u);
  EXPECT_THROW(DecodeBody<ReadRowsReply>(lie.Bytes()), ProtocolError);
  EXPECT_THROW(DecodeBody<RecordValues>(lie.Bytes()), ProtocolError);
}

}  // namespace
}  // namespace hlproto
