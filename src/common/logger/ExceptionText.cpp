#include "common/logger/ExceptionText.h"

#include "platform/Errors.h"

namespace common::logger {
namespace {

// Cause chains are built at construction and cannot loop, but a bound keeps a hostile chain finite.
constexpr int maxCauses = 64;

void appendLine(std::string& out, std::string_view prefix, const std::exception& e, std::string_view eol) {
    out += prefix;
    out += platform::typeName(e);
    std::string_view message = e.what();
    if (!message.empty()) {
        out += ": ";
        out += message;
    }
    out += eol;
}

// The failure that `e` wraps: a platform cause, or a nested exception.
std::exception_ptr causeOf(const std::exception& e) {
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
