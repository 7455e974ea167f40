// Bytes from a peer: the frame parser must answer good, bad or need-more, and every frame it
// passes on is decoded as the request of its kind (as the server's handler table decodes it) and
// as every reply (as the client decodes them). Decoding raises ProtocolError or succeeds; it never
// reads past what it was given. Fed in one piece and again in small pieces, the parser finds the
// same frames and the same end: a frame that arrives whole is taken by a shorter way than one
// that arrives in parts, and both ways must agree.
#include "protocol/frame.h"
#include "protocol/requests.h"

#include <algorithm>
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

struct Parsed {
  std::vector<hlproto::Frame> frames;
  bool bad = false;
};

// The frames of data fed `piece` bytes at a time (all at once when piece is 0).
Parsed Parse(const uint8_t* data, size_t size, size_t piece) {
  hlproto::FrameParser parser(64 * 1024);
  Parsed parsed;
  size_t offset = 0;
  while (offset < size && !parsed.bad) {
    const size_t end = piece == 0 ? size : std::min(size, offset + piece);
    size_t used = 0;
    auto result = parser.Feed(data + offset, end - offset, used);
    if (used > end - offset) __builtin_trap();
    offset += used;
    if (result == hlproto::FrameParser::Result::kBad) parsed.bad = true;
    else if (result == hlproto::FrameParser::Result::kGood) parsed.frames.push_back(parser.TakeFrame());
    else if (offset != end) __builtin_trap();  // need-more takes all it was given
  }
  return parsed;
}

bool Same(const Parsed& a, const Parsed& b) {
  if (a.bad != b.bad || a.frames.size() != b.frames.size()) return false;
  for (size_t i = 0; i < a.frames.size(); ++i)
    if (a.frames[i].kind != b.frames[i].kind || a.frames[i].requestId != b.frames[i].requestId ||
        a.frames[i].body != b.frames[i].body)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Parsed whole = Parse(data, size, 0);
  // The piece size comes from the input (its last byte, the first is the magic's), so that the
  // fuzzer tries the splits that matter.
  const size_t piece = size == 0 ? 1 : 1 + data[size - 1] % 16;
  if (!Same(whole, Parse(data, size, piece))) __builtin_trap();
  for (const hlproto::Frame& frame : whole.frames) {
    hlproto::VisitRequestType(frame.kind, [&](auto request) { TryDecode<decltype(request)>(frame.body); });
    using namespace hlproto;
    TryDecodeAll<IdReply, BoolReply, TextReply, NamesReply, CountReply, U64Reply, RecordValues, DateTimeReply,
                 ServerStatistics, TablesClosedReply, RebuildStatus, OpenTableReply, ReadRowsReply, ErrorReply,
                 ProgressReply, HelloReply, Challenge>(frame.body);
  }
  return 0;
}
