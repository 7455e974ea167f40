#pragma once
// The one exception type of the table engine. what() is the message shown to the user.

#include <stdexcept>
#include <string>

namespace hlff2 {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace hlff2
