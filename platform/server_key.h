#pragma once
// The database server's key: 32 random bytes that every client proves it knows when it connects
// (the handshake is in protocol/handshake.h and docs/protocol.md). The key never crosses the wire.
//
// The server makes the key at its first start, in the file "ffsrvice.key" of its state folder,
// mode 0640: readable by the service account that owns it and by the members of the account's
// group (the administrators), by no one else. Each client reads the file afresh when it connects,
// so a new key (delete the file and restart the server) reaches them without further steps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace hl::platform {

inline constexpr size_t kServerKeySize = 32;
inline constexpr const char* kServerKeyFileName = "ffsrvice.key";
using ServerKey = std::array<uint8_t, kServerKeySize>;

// A key file that cannot be read or made; the message says which file and why.
class ServerKeyError : public std::runtime_error {
 public:
  explicit ServerKeyError(const std::string& message) : std::runtime_error(message) {}
};

// Fills out[0..size) from the kernel's random source (getrandom). Throws ServerKeyError when the
// source fails, which a working kernel never does.
void RandomBytes(uint8_t* out, size_t size);

// The key file of a server state folder: stateFolder + "/ffsrvice.key".
std::string ServerKeyFile(const std::string& stateFolder);

// The key file a client on this computer reads: the one in $HOURLOOM_SERVER_STATE when that is
// set; else the one in the state folder under the application-data root (CommonAppDataRoot() +
// "/HourloomServer"). When that file does not exist and the root is not the system's (a user who
// is not root works under a root of their own), the system server's file
// "/var/lib/HourloomServer/ffsrvice.key" is the one.
std::string ClientServerKeyFile();

// Reads a key file: a regular file (a symbolic link is not followed) of exactly 32 bytes. Throws
// ServerKeyError with the reason ("Unable to read the server key file X: Permission denied.").
ServerKey ReadServerKey(const std::string& path);

// For the server at its start: the key of `path`, made first when the file does not exist. A
// file that is not a regular file of 32 bytes, or that others than its owner and group may read
// or write, is replaced by a new key (an exposed key must not stay valid); `notice` then says so,
// for the server's log (else it is left empty). Run as root, the file is handed to the service
// account when that exists ($HOURLOOM_SERVICE_ACCOUNT, else "hourloom"), and stays root's
// otherwise. The folder is created when missing. Throws ServerKeyError when the key can neither
// be read nor made.
ServerKey LoadOrCreateServerKey(const std::string& path, std::string& notice);

}  // namespace hl::platform
