#pragma once
// The text of a failure for a log entry: "<TypeName>: <message>" and then one
// "Caused by: <TypeName>: <message>" line for each failure it wraps, each line ending in `eol`.
#include <exception>
#include <string>
#include <string_view>

#include "platform/Console.h"

namespace common::logger {

// An empty text for a null pointer. Never throws for a failure that cannot be rendered.
std::string exceptionText(const std::exception_ptr& failure, std::string_view eol = platform::LINE_SEPARATOR);
std::string exceptionText(const std::exception& failure, std::string_view eol = platform::LINE_SEPARATOR);
// The failure's own message (what()), without its type or causes; "Unknown cause" for a failure
// that is not a std::exception, and for a null pointer.
std::string exceptionMessage(const std::exception_ptr& failure);

// A failure known only by reference, as a pointer that keeps what a copy by its static type
// would lose: the thrown object itself when `failure` is the exception being handled on this
// thread, otherwise a stand-in holding its dynamic type's name, its message and its cause.
std::exception_ptr failurePointer(const std::exception& failure);

}  // namespace common::logger
