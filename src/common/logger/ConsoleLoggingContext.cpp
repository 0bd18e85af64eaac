#include "common/logger/ConsoleLoggingContext.h"

#include "common/logger/DefaultLoggerContext.h"
#include "platform/Console.h"

namespace common::logger {

void ConsoleLoggingContext::log(Level level, std::string_view message, std::exception_ptr exception,
                                std::span<const std::string> args) {
    if (!isLogging(level)) return;
    platform::writeStderr(DefaultLoggerContext::prepareLog(level, message, exception, args));
}

void ConsoleLoggingContext::newline() {
    platform::writeStderr(platform::LINE_SEPARATOR);
}

void ConsoleLoggingContext::raw(Level level, std::string_view text) {
    if (!isLogging(level)) return;
    std::string entry = DefaultLoggerContext::prepareLog(level, "", nullptr, {});
    entry += text;
    entry += platform::LINE_SEPARATOR;
    platform::writeStderr(entry);
}

}  // namespace common::logger
