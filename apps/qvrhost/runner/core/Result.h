// The runner's one way of saying whether something worked: a value (or nothing) on success,
// one line for the operator on failure ("key: what is wrong", "PATH: why").
//
//     Result<int> OpenIt(...) {
//         if (bad) { return Failure{"path: " + why}; }
//         return 42;
//     }
//     Result<> Check(...) { ... return {}; }
//
// A caller that must tell kinds of failure apart keeps its own enum beside the message.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qvr::runner {

// Why something did not work, in one line (UTF-8).
struct Failure {
    std::string message;
};

template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::move(value)) {}  // NOLINT: implicit on purpose
    Result(Failure failure) : m_error(std::move(failure.message)) {}

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    const T& value() const& { return *m_value; }
    T& value() & { return *m_value; }
    T&& value() && { return std::move(*m_value); }
    const T* operator->() const { return &*m_value; }
    T* operator->() { return &*m_value; }

    // Empty when ok().
    const std::string& error() const { return m_error; }

private:
    std::optional<T> m_value;
    std::string m_error;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : m_ok(false), m_error(std::move(failure.message)) {}

    bool ok() const { return m_ok; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return m_error; }

private:
    bool m_ok = true;
    std::string m_error;
};

}  // namespace qvr::runner
