#pragma once
// Framing of the table server's TCP stream.
//
// A frame is an 8-byte header and a payload:
//   bytes 0..3  magic "HLF2"
//   bytes 4..7  payload length, u32 little-endian, kMinPayload..kMaxPayload
//   payload     u16 message kind, u32 request id, then the body of that kind (see messages.h)
//
// FrameParser is a small state machine fed with whatever bytes arrive; each step answers
// kGood (a whole frame is ready), kBad (the stream is not ours or a frame is too large; the
// connection must be closed) or kNeedMore. It never buffers more than one frame.

#include "protocol/codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hlproto {

inline constexpr uint8_t kMagic[4] = {'H', 'L', 'F', '2'};
inline constexpr size_t kHeaderSize = 8;
inline constexpr uint32_t kMinPayload = 6;                  // kind + request id
inline constexpr uint32_t kMaxPayload = 32u * 1024 * 1024;  // one BLOB-bearing record fits

struct Frame {
  uint16_t kind = 0;
  uint32_t requestId = 0;
  std::vector<uint8_t> body;
};

// Header + payload of one frame, ready to send. Throws ProtocolError when the body is too large.
std::vector<uint8_t> EncodeFrame(uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body);
// The same into `out` (replacing what it held), so that a buffer kept from frame to frame is
// written again without new memory.
void EncodeFrameInto(std::vector<uint8_t>& out, uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body);

class FrameParser {
 public:
  enum class Result { kGood, kBad, kNeedMore };

  explicit FrameParser(uint32_t maxPayload = kMaxPayload) : maxPayload_(maxPayload) {}

  // Consumes bytes from data (at most size) until one frame is complete or the input ends or is
  // found bad. `used` tells how many bytes were taken; call again with the rest after kGood.
  Result Feed(const uint8_t* data, size_t size, size_t& used);
  // The frame completed by the last kGood; valid until the next Feed.
  const Frame& Current() const { return frame_; }
  Frame TakeFrame() { return std::move(frame_); }
  // Why the last kBad was answered.
  const std::string& Error() const { return error_; }

 private:
  enum class State { kHeader, kPayload, kBad };
  State state_ = State::kHeader;
  uint8_t header_[kHeaderSize] = {};
  size_t headerHave_ = 0;
  std::vector<uint8_t> payload_;
  uint32_t payloadLength_ = 0;
  uint32_t maxPayload_;
  Frame frame_;
  std::string error_;
};

}  // namespace hlproto
