#pragma once
// Little-endian encoding of message bodies: the engine's coding helper under the protocol's names.
// Writer appends; Reader reads from a span it was given and never past its end: a short or
// malformed body throws ProtocolError, never reads beyond.

#include "ff2/coding.h"

#include <stdexcept>
#include <string>

namespace hlproto {

// A message that does not follow the protocol (bad frame, short body, unknown kind).
class ProtocolError : public std::runtime_error {
 public:
  explicit ProtocolError(const std::string& message) : std::runtime_error(message) {}
};

class Writer : public hlff2::coding::WriterBase<Writer> {
 public:
  using WriterBase::WriterBase;
};

class Reader : public hlff2::coding::ReaderBase<ProtocolError> {
 public:
  using ReaderBase::ReaderBase;
};

}  // namespace hlproto
