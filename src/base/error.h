#pragma once
// The one error record of the program: a message, and for the few errors
// that callers must recognise, an identity that is compared instead of text.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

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
// Operations that give nothing back on success return result<void>.

// Shorthand for returning a plain message error.
inline std::unexpected<error> err(std::string message) {
  return std::unexpected<error>(makeError(std::move(message)));
}

}  // namespace pelorn

// An error formats as its message.
template <>
struct fmt::formatter<pelorn::error> : fmt::formatter<std::string_view> {
  auto format(const pelorn::error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message, ctx);
  }
};
