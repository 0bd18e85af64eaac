#pragma once
// The process-wide logging facade. A message goes to the calling thread's context when that
// context takes its level, otherwise to the default context (DefaultLoggerContext).
//
//   Log::info("Reloaded logging configuration {} [{}]", name, path);
//   Log::error("Connection task failed with an error", std::current_exception());
//
// A shorthand whose first argument after the message is a std::exception_ptr (or a failure
// object) logs that failure with its causes. Arguments are turned into text only when some
// context takes the level.
#include <array>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/logger/ExceptionText.h"
#include "common/logger/LogText.h"
#include "common/logger/LoggerContext.h"

namespace common::logger {

class DefaultLoggerContext;

class Log {
public:
    // The single default context, created on first use.
    static DefaultLoggerContext& getDefaultContext();
    // Makes the default context read its configuration again, once: a context that did not
    // exist yet is made now, and its first load is that reading.
    static DefaultLoggerContext& reloadDefaultContext();
    static bool isLevelEnabled(Level level);
    static void log(Level level, std::string_view message, std::exception_ptr exception,
                    std::span<const std::string> args);
    static void raw(Level level, std::string_view text);
    // Makes `context` the calling thread's context (not owned), or removes it.
    static void setupCurrentContext(LoggerContext* context) noexcept;
    static void clearCurrentContext() noexcept;
    static LoggerContext* getCurrentContext() noexcept;

    static bool isErrorEnabled() { return isLevelEnabled(Level::ERROR); }
    static bool isWarnEnabled() { return isLevelEnabled(Level::WARN); }
    static bool isInfoEnabled() { return isLevelEnabled(Level::INFO); }
    static bool isDebugEnabled() { return isLevelEnabled(Level::DEBUG); }
    static bool isTraceEnabled() { return isLevelEnabled(Level::TRACE); }

    template <typename... A>
    static void error(std::string_view m, A&&... a) {
        emit(Level::ERROR, m, std::forward<A>(a)...);
    }
    template <typename... A>
    static void warn(std::string_view m, A&&... a) {
        emit(Level::WARN, m, std::forward<A>(a)...);
    }
    template <typename... A>
    static void info(std::string_view m, A&&... a) {
        emit(Level::INFO, m, std::forward<A>(a)...);
    }
    template <typename... A>
    static void debug(std::string_view m, A&&... a) {
        emit(Level::DEBUG, m, std::forward<A>(a)...);
    }
    template <typename... A>
    static void trace(std::string_view m, A&&... a) {
        emit(Level::TRACE, m, std::forward<A>(a)...);
    }

private:
    template <typename T>
    static constexpr bool isFailure = std::is_same_v<std::remove_cvref_t<T>, std::exception_ptr> ||
                                      std::is_base_of_v<std::exception, std::remove_cvref_t<T>>;

    template <typename T>
    static std::exception_ptr asFailure(T&& failure) {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<U, std::exception_ptr>) {
            return failure;
        } else {
            // A copy by the static type would keep only a base class: a failure caught as
            // std::exception would log as "std::exception", its real type and message lost.
            if (typeid(failure) == typeid(U)) return std::make_exception_ptr(failure);
            return failurePointer(failure);
        }
    }

    template <typename... A>
    static void emitArgs(Level level, std::string_view m, std::exception_ptr e, A&&... a) {
        std::array<std::string, sizeof...(A)> texts{toLogText(a)...};
        log(level, m, std::move(e), std::span<const std::string>(texts.data(), texts.size()));
    }

    template <typename... A>
    static void emit(Level level, std::string_view m, A&&... a) {
        // Nothing would take the message: skip building argument texts.
        if (!isLevelEnabled(level)) return;
        if constexpr (sizeof...(A) == 0) {
            log(level, m, nullptr, {});
        } else {
            emitFirst(level, m, std::forward<A>(a)...);
        }
    }

    template <typename F, typename... A>
    static void emitFirst(Level level, std::string_view m, F&& first, A&&... rest) {
        if constexpr (isFailure<F>) {
            emitArgs(level, m, asFailure(std::forward<F>(first)), std::forward<A>(rest)...);
        } else {
            emitArgs(level, m, nullptr, std::forward<F>(first), std::forward<A>(rest)...);
        }
    }
};

}  // namespace common::logger
