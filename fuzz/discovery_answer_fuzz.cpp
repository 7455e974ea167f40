// A discovery answer of any bytes, as anyone on the network may send one: it is refused or read
// as the "name@address" after the reply prefix, printable, with an "@" in it; and the transport
// named by it splits it into a server name and an address without fail.
#include "client/components.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto name = hlclient::ParseDiscoveryAnswer(reinterpret_cast<const char*>(data), size);
  if (!name) return 0;
  const size_t prefix = std::strlen(hlproto::kDiscoveryReplyPrefix);
  if (size != prefix + name->size() || std::memcmp(data + prefix, name->data(), name->size()) != 0) __builtin_trap();
  if (name->find('@') == std::string::npos) __builtin_trap();
  for (unsigned char c : *name)
    if (c < 0x20 || c >= 0x7f) __builtin_trap();
  hlclient::Transport transport;
  transport.SetServerName(*name);
  if (transport.ServerNamePart() + "@" + transport.AddressPart() != *name) __builtin_trap();
  return 0;
}
