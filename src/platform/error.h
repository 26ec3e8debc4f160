#pragma once
// The one error record of the program: a message, and for the few errors
// that callers must recognise, an identity that is compared instead of text.
#include <expected>
#include <string>
#include <utility>

namespace pelorn {

struct error {
  std::string Message;
  const void* Identity = nullptr;  // set only on distinguished errors
};

inline error makeError(std::string message) { return error{std::move(message), nullptr}; }

// True when e is the distinguished error `which` (compared by identity only).
inline bool isError(const error& e, const error& which) {
  return which.Identity != nullptr && e.Identity == which.Identity;
}

// The common return shape: a value or an error.
template <class T>
using result = std::expected<T, error>;
// For operations that give nothing back on success.
using status = std::expected<void, error>;

// Shorthand for returning a plain message error.
inline std::unexpected<error> err(std::string message) {
  return std::unexpected<error>(makeError(std::move(message)));
}

}  // namespace pelorn
