#include "protocol/frame.h"

#include <algorithm>
#include <cstring>

namespace hlproto {

std::vector<uint8_t> EncodeFrame(uint16_t kind, uint32_t requestId, const std::vector<uint8_t>& body) {
  if (body.size() > kMaxPayload - kMinPayload) throw ProtocolError("message too large");
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + kMinPayload + body.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  Writer w(out);
  w.U32(static_cast<uint32_t>(kMinPayload + body.size()));
  w.U16(kind);
  w.U32(requestId);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

FrameParser::Result FrameParser::Feed(const uint8_t* data, size_t size, size_t& used) {
  used = 0;
  if (state_ == State::kBad) return Result::kBad;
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
      headerHave_ = 0;
      state_ = State::kHeader;
      return Result::kGood;
    }
  }
  return Result::kNeedMore;
}

}  // namespace hlproto
