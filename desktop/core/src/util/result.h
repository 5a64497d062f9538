#pragma once
// The one error convention of the application: an operation answers a value
// or a short error text ("history insert: disk I/O error").

#include <expected>
#include <string>

namespace vesk_lib {

template <class T>
using Result = std::expected<T, std::string>;

// Result of an operation that answers nothing on success.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace vesk_lib
