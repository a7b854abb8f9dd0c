#pragma once

// The one shape of "a value, or why there is none" in the core, and of a message with its severity. A reason is
// written for the user as it stands; a front end adds only its own idiom (a prefix, an exit code, an exception).

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace velofold {

// Why there is no value. kind tells apart causes a front end maps differently (Python's ValueError and OSError).
struct Failure {
    enum class Kind { Refused, Malformed, System };
    std::string reason;
    Kind kind = Kind::Refused;
};

inline Failure fail(std::string reason, Failure::Kind kind = Failure::Kind::Refused)
{
    return { std::move(reason), kind };
}

template <class T> class [[nodiscard]] Result {
public:
    Result(T value)
        : m_state(std::move(value))
    {
    }
    Result(Failure failure)
        : m_state(std::move(failure))
    {
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const&
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    T& value() &
    {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    const Failure& failure() const
    {
        assert(!ok());
        return std::get<1>(m_state);
    }
    // Empty when there is a value.
    const std::string& error() const
    {
        static const std::string none;
        return ok() ? none : std::get<1>(m_state).reason;
    }

private:
    std::variant<T, Failure> m_state;
};

// What a step tells the user beside its result. The severity is a field: the text never carries a "warning: "
// prefix, which only the place that writes it adds.
enum class Severity { Note, Warning, Error };

struct Message {
    Severity severity = Severity::Note;
    std::string text;

    bool operator==(const Message&) const = default;
};

inline Message note(std::string text) { return { Severity::Note, std::move(text) }; }
inline Message warning(std::string text) { return { Severity::Warning, std::move(text) }; }

// The text as a terminal line shows it: a warning with its "warning: " prefix.
inline std::string messageLine(const Message& message)
{
    return (message.severity == Severity::Warning ? "warning: " : "") + message.text;
}

} // namespace velofold
