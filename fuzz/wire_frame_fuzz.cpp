// Bytes from a peer: the frame parser and the body decoders must answer good, bad or need-more,
// or raise ProtocolError, and never read past what they were given.
#include "protocol/frame.h"
#include "protocol/messages.h"

#include <cstdint>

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
    try {
      hlproto::Reader values(frame.body);
      while (values.Remaining() > 0) hlproto::DecodeValue(values);
    } catch (const hlproto::ProtocolError&) {
    }
    try {
      hlproto::Reader statistics(frame.body);
      hlproto::DecodeServerStatistics(statistics);
      hlproto::Reader rebuild(frame.body);
      hlproto::DecodeRebuildStatus(rebuild);
    } catch (const hlproto::ProtocolError&) {
    }
  }
  return 0;
}
