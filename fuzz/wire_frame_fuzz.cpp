// Bytes from a peer: the frame parser must answer good, bad or need-more, and every frame it
// passes on is decoded as the request of its kind (as the server's handler table decodes it) and
// as every reply (as the client decodes them). Decoding raises ProtocolError or succeeds; it never
// reads past what it was given.
#include "protocol/frame.h"
#include "protocol/requests.h"

#include <cstdint>

namespace {

template <typename Message>
void TryDecode(const std::vector<uint8_t>& body) {
  try {
    Message message = hlproto::DecodeBody<Message>(body);
    // What decodes encodes to the same bytes.
    if (hlproto::EncodeBody(message) != body) __builtin_trap();
  } catch (const hlproto::ProtocolError&) {
  }
}

template <typename... Messages>
void TryDecodeAll(const std::vector<uint8_t>& body) {
  (TryDecode<Messages>(body), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hlproto::FrameParser parser(64 * 1024);
  size_t offset = 0;
  while (offset < size) {
    size_t used = 0;
    auto result = parser.Feed(data + offset, size - offset, used);
    offset += used;
    if (result == hlproto::FrameParser::Result::kBad) break;
    if (result == hlproto::FrameParser::Result::kNeedMore && used == 0) break;
    if (result != hlproto::FrameParser::Result::kGood) continue;
    const hlproto::Frame& frame = parser.Current();
    hlproto::VisitRequestType(frame.kind, [&](auto request) { TryDecode<decltype(request)>(frame.body); });
    using namespace hlproto;
    TryDecodeAll<IdReply, BoolReply, TextReply, NamesReply, CountReply, U64Reply, RecordValues, DateTimeReply,
                 ServerStatistics, TablesClosedReply, RebuildStatus, OpenTableReply, ReadRowsReply, ErrorReply,
                 ProgressReply, HelloReply, Challenge>(frame.body);
  }
  return 0;
}
