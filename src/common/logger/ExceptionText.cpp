#include "common/logger/ExceptionText.h"

#include <utility>

#include "platform/Errors.h"

namespace common::logger {
namespace {

// Cause chains are built at construction and cannot loop, but a bound keeps a hostile chain finite.
constexpr int maxCauses = 64;

// What failurePointer keeps of a failure it could not point to: it prints as the original.
class FailureCopy : public std::exception {
public:
    FailureCopy(std::string typeName, std::string message, std::exception_ptr cause)
        : typeName_(std::move(typeName)), message_(std::move(message)), cause_(std::move(cause)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& typeName() const noexcept { return typeName_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::string typeName_;
    std::string message_;
    std::exception_ptr cause_;
};

std::string typeNameOf(const std::exception& e) {
    if (auto* copy = dynamic_cast<const FailureCopy*>(&e)) return copy->typeName();
    return platform::typeName(e);
}

void appendLine(std::string& out, std::string_view prefix, const std::exception& e, std::string_view eol) {
    out += prefix;
    out += typeNameOf(e);
    std::string_view message = e.what();
    if (!message.empty()) {
        out += ": ";
        out += message;
    }
    out += eol;
}

// The failure that `e` wraps: a platform cause, or a nested exception.
std::exception_ptr causeOf(const std::exception& e) {
    if (auto* copy = dynamic_cast<const FailureCopy*>(&e)) return copy->cause();
    if (auto* pe = dynamic_cast<const platform::Exception*>(&e)) return pe->getCause();
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
    return nullptr;
}

void appendChain(std::string& out, std::exception_ptr failure, std::string_view eol, bool first) {
    for (int depth = 0; failure && depth <= maxCauses; ++depth) {
        std::string_view prefix = (first && depth == 0) ? "" : "Caused by: ";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            appendLine(out, prefix, e, eol);
            failure = causeOf(e);
        } catch (...) {
            out += prefix;
            out += "unknown failure";
            out += eol;
            failure = nullptr;
        }
    }
}

}  // namespace

std::string exceptionText(const std::exception_ptr& failure, std::string_view eol) {
    std::string out;
    appendChain(out, failure, eol, true);
    return out;
}

std::string exceptionText(const std::exception& failure, std::string_view eol) {
    std::string out;
    appendLine(out, "", failure, eol);
    appendChain(out, causeOf(failure), eol, false);
    return out;
}

std::exception_ptr failurePointer(const std::exception& failure) {
    // libstdc++ rethrows the very object an exception_ptr holds, so an equal address is this failure.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& handled) {
            if (&handled == &failure) return current;
        } catch (...) {
            // Not a std::exception, so not the failure being logged.
        }
    }
    try {
        return std::make_exception_ptr(FailureCopy(typeNameOf(failure), failure.what(), causeOf(failure)));
    } catch (const std::exception&) {
        // No memory for the copy: the current exception (std::bad_alloc) says at least that.
        return std::current_exception();
    }
}

std::string exceptionMessage(const std::exception_ptr& failure) {
    if (!failure) return "Unknown cause";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown cause";
    }
}

}  // namespace common::logger
