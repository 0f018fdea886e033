#pragma once
// Failures travel as values: a Result holds either the value or an error. The
// program's own error is Error, whose message is the text a user sees and whose
// cause, when there is one, is only logged; a layer that decides on the kind of
// a failure (the FTP engine's storage) gives Result an error type of its own.
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvelle {

struct Error {
    std::string message;
    std::string cause;  // operating-system detail behind message; never shown to the user
    // The system's error behind message, when there is one: what the user is
    // told to do about it is chosen by it (base/error_advice.hpp).
    std::error_code code;

    explicit Error(std::string msg, std::string why = {}) : message(std::move(msg)), cause(std::move(why)) {}
};

inline Error fail(std::string message, std::string cause = {}) {
    return Error(std::move(message), std::move(cause));
}

// A failure whose message is the system's text for code.
inline Error fail(std::error_code code, std::string message) {
    Error error(std::move(message));
    error.code = code;
    return error;
}

// What a default-constructed Result holds until a real result is assigned.
template <class E>
E no_result_error() {
    return E("no result");
}

template <class T, class E = Error>
class [[nodiscard]] Result {
  public:
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
        (!std::is_same_v<std::remove_cvref_t<U>, E>)&&(!std::is_same_v<std::remove_cvref_t<U>, Result>)
            Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}
    // Asio hands results back through default-constructed slots; a default
    // Result is an error until a real result is assigned.
    Result() : state_(std::in_place_index<1>, no_result_error<E>()) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

  private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool has_value() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return has_value(); }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

  private:
    std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace norvelle
