#pragma once
// The text form of event sources and attribute values, as the event log lines show them:
// strings as themselves, numbers in decimal, booleans as true/false, absent values as "null",
// failures as "Type: message", lists as "[a, b]", objects through their toString(), and
// anything else by identity ("object@" and its address).
#include <any>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/logger/LogText.h"

namespace common::ssh {
class Connection;
}

namespace common::events {

// "Type: message", or "Type" alone for a failure without a message.
std::string exceptionText(const std::exception& e);
std::string exceptionText(const std::exception_ptr& e);
// The text of a value whose type is only known at run time: strings, numbers, booleans,
// failures and connections are recognised, anything else is shown by identity.
std::string anyText(const std::any& value);
std::string identityText(const void* address);

namespace detail {

template <typename T>
concept Complete = requires {
    sizeof(T);
};

template <typename T>
concept HasToString = Complete<T> && requires(const T& t) {
    { t.toString() } -> std::convertible_to<std::string>;
};

template <typename T>
concept TextRange = !std::is_convertible_v<const T&, std::string_view> && requires(const T& t) {
    std::begin(t);
    std::end(t);
};

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <typename T>
std::string valueText(const T& value);

// The text of what a pointer points at: its own text form where it has one, else its identity;
// the pointee is never copied.
template <typename T>
std::string pointeeText(const T* pointer) {
    if (pointer == nullptr) return "null";
    if constexpr (std::is_same_v<std::remove_cv_t<T>, common::ssh::Connection>) {
        return identityText(pointer);  // complete in some units only: never ask it for more
    } else if constexpr (detail::HasToString<T>) {
        return pointer->toString();
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        return valueText(*pointer);
    } else {
        return identityText(pointer);
    }
}

template <typename T>
std::string valueText(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_arithmetic_v<U> || std::is_enum_v<U> ||
                  std::is_convertible_v<const U&, std::string_view> || std::is_same_v<U, std::filesystem::path>) {
        // Plain values read as they do in log lines.
        return common::logger::toLogText(value);
    } else if constexpr (std::is_same_v<U, std::any>) {
        return anyText(value);
    } else if constexpr (std::is_same_v<U, std::exception_ptr>) {
        return value ? exceptionText(value) : std::string("null");
    } else if constexpr (std::is_base_of_v<std::exception, U>) {
        return exceptionText(value);
    } else if constexpr (detail::HasToString<U>) {
        return value.toString();
    } else if constexpr (std::is_pointer_v<U>) {
        return pointeeText(value);
    } else if constexpr (detail::IsSmartPointer<U>::value) {
        return pointeeText(value.get());
    } else if constexpr (detail::IsOptional<U>::value) {
        return value.has_value() ? valueText(*value) : std::string("null");
    } else if constexpr (detail::TextRange<U>) {
        std::string text = "[";
        bool first = true;
        for (const auto& element : value) {
            if (!first) text += ", ";
            first = false;
            text += valueText(element);
        }
        return text + "]";
    } else {
        return identityText(&value);
    }
}

namespace detail {

// A value as an event keeps it, with the function that gives its text form.
struct StoredValue {
    std::any value;
    std::string (*text)(const std::any&);
};

template <typename U>
std::string typedText(const std::any& value) {
    return valueText(*std::any_cast<U>(&value));
}

inline std::string untypedText(const std::any& value) {
    return anyText(value);
}

template <typename T>
struct SharedPointee {
    using type = void;
};
template <typename T>
struct SharedPointee<std::shared_ptr<T>> {
    using type = T;
};

// Text is kept as std::string, so a value never points into a caller's buffer; a shared pointer
// to a kind of connection is kept as std::shared_ptr<common::ssh::Connection>, the one type the
// event service and listeners look for.
template <typename T>
StoredValue storeValue(T&& value) {
    using U = std::decay_t<T>;
    using Pointee = typename SharedPointee<U>::type;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return {std::any(), &untypedText};
    } else if constexpr (std::is_same_v<U, std::any>) {
        return {std::forward<T>(value), &untypedText};
    } else if constexpr (std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, std::string>) {
        // Only a pointer may be null; an array (a literal) never is, and g++ warns at comparing one.
        if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
            if (value == nullptr) return {std::any(), &untypedText};
        }
        return {std::string(std::string_view(value)), &typedText<std::string>};
    } else if constexpr (!std::is_void_v<Pointee> && !std::is_same_v<Pointee, common::ssh::Connection> &&
                         Complete<Pointee> && std::is_base_of_v<common::ssh::Connection, Pointee>) {
        return {std::shared_ptr<common::ssh::Connection>(std::forward<T>(value)),
                &typedText<std::shared_ptr<common::ssh::Connection>>};
    } else {
        return {U(std::forward<T>(value)), &typedText<U>};
    }
}

// Whether a value stands for "no object": null pointers, empty std::any and nullptr.
template <typename T>
bool isAbsent(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return true;
    } else if constexpr (std::is_same_v<U, std::any>) {
        return !value.has_value();
    } else if constexpr (std::is_pointer_v<U> || IsSmartPointer<U>::value) {
        return value == nullptr;
    } else {
        return false;
    }
}

}  // namespace detail

}  // namespace common::events
