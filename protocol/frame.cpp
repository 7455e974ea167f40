/*
 * Builds frames for sending and cuts frames out of an incoming byte stream. The encoders write the
 * magic, the payload length, the kind and the request id, then the body. Feed first tries to take
 * a frame that is complete at the start of the input straight from it. Otherwise it moves between
 * the header and payload states, copying bytes into header_ and payload_ until a frame is whole.
 * Once in kBad, every later Feed answers kBad and takes nothing.
 */
#include "protocol/frame.h"

#include <algorithm>
#include <cstring>

namespace hlproto {

std::vector<uint8_t> EncodeFrame(uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  EncodeFrameInto(out, kind, requestId, body);
  return out;
}

void EncodeFrameInto(std::vector<uint8_t>& out, uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body) {
  // The payload holds 6 bytes of kind and id besides the body, so the body may be at most
  // kMaxPayload - 6.
  if (body.size() > kMaxPayload - kMinPayload) throw ProtocolError("message too large");
  out.clear();
  out.reserve(kHeaderSize + kMinPayload + body.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  Writer w(out);
  // The length counts kind and id as well as the body, so an empty body gives 6.
  w.U32(static_cast<uint32_t>(kMinPayload + body.size()));
  w.U16(kind);
  w.U32(requestId);
  out.insert(out.end(), body.begin(), body.end());
}

FrameParser::Result FrameParser::Feed(const uint8_t* data, size_t size, size_t& used) {
  used = 0;
  if (state_ == State::kBad) return Result::kBad;
  // A whole frame at the start of the input (a small request or reply read in one piece) is taken
  // from it directly, without going through the payload buffer.
  if (state_ == State::kHeader && headerHave_ == 0 && size >= kHeaderSize + kMinPayload &&
      std::memcmp(data, kMagic, 4) == 0) {
    Reader h(data + 4, 4);
    const uint32_t length = h.U32();
    // A length out of range, or a frame longer than the input, falls through to the byte-wise
    // path, which then refuses it or waits for more.
    if (length >= kMinPayload && length <= maxPayload_ && size - kHeaderSize >= length) {
      Reader r(data + kHeaderSize, kMinPayload);
      frame_.kind = r.U16();
      frame_.requestId = r.U32();
      frame_.body.assign(data + kHeaderSize + kMinPayload, data + kHeaderSize + length);
      used = kHeaderSize + length;
      return Result::kGood;
    }
  }
  while (used < size) {
    if (state_ == State::kHeader) {
      size_t take = std::min(kHeaderSize - headerHave_, size - used);
      std::memcpy(header_ + headerHave_, data + used, take);
      headerHave_ += take;
      used += take;
      // Check the magic as soon as its bytes are in, so garbage is refused early.
      if (std::memcmp(header_, kMagic, std::min<size_t>(headerHave_, 4)) != 0) {
        state_ = State::kBad;
        error_ = "bad frame magic";
        return Result::kBad;
      }
      if (headerHave_ < kHeaderSize) return Result::kNeedMore;
      Reader r(header_ + 4, 4);
      payloadLength_ = r.U32();
      if (payloadLength_ < kMinPayload || payloadLength_ > maxPayload_) {
        state_ = State::kBad;
        error_ = "bad frame length " + std::to_string(payloadLength_);
        return Result::kBad;
      }
      payload_.clear();
      // The reserve is capped at 1 MiB so that a large declared length is not allocated before its
      // bytes arrive.
      payload_.reserve(std::min<uint32_t>(payloadLength_, 1u << 20));
      state_ = State::kPayload;
    } else {
      size_t take = std::min<size_t>(payloadLength_ - payload_.size(), size - used);
      payload_.insert(payload_.end(), data + used, data + used + take);
      used += take;
      if (payload_.size() < payloadLength_) return Result::kNeedMore;
      Reader r(payload_.data(), kMinPayload);
      frame_.kind = r.U16();
      frame_.requestId = r.U32();
      frame_.body.assign(payload_.begin() + kMinPayload, payload_.end());
      payload_.clear();
      // With headerHave_ back at 0, the next Feed may use the fast path again.
      headerHave_ = 0;
      state_ = State::kHeader;
      return Result::kGood;
    }
  }
  // Reached when the input is empty or ends right after a complete header.
  return Result::kNeedMore;
}

}  // namespace hlproto
