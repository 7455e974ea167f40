#pragma once
// The one exception type of the table server: its message goes back to the client as the text
// of an error reply.

#include <stdexcept>
#include <string>

namespace hlsrv {

class ServerError : public std::runtime_error {
 public:
  explicit ServerError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace hlsrv
