#include "common/logger/FileLoggingContext.h"

#include <system_error>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/ExceptionText.h"
#include "common/util/IOUtils.h"
#include "common/util/RandomAccessOutputStream.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace common::logger {

namespace fs = std::filesystem;

FileLoggingContext::FileLoggingContext(Level level, fs::path file, int maxFiles, std::int64_t maxSize,
                                       const platform::Clock& clock)
    : AbstractLoggingContext(level),
      file_(fs::absolute(file).lexically_normal()),
      maxFiles_(maxFiles),
      maxSize_(maxSize),
      clock_(clock) {
    try {
        std::error_code ec;
        if (!fs::exists(file_, ec)) {
            fs::path parent = file_.parent_path();
            if (!parent.empty() && !fs::exists(parent, ec)) platform::createDirectories(parent, false);
        }
    } catch (const fs::filesystem_error& e) {
        throw platform::IOException(e.what());
    }
    {
        std::scoped_lock lock(mutex_);
        createLogFile();
    }
    // Contexts are rebuilt on every reload, so the destructor removes this hook again.
    shutdownHook_ = platform::addShutdownHook("close log file " + file_.string(), [this] { close(); });
}

FileLoggingContext::~FileLoggingContext() {
    platform::removeShutdownHook(shutdownHook_);
    close();
}

void FileLoggingContext::close() {
    std::scoped_lock lock(mutex_);
    try {
        closeLog();
    } catch (const std::exception&) {
        // Nothing is left to write to and the logger cannot report on itself; the handle is gone either way.
    }
}

bool FileLoggingContext::isLogging(Level level) {
    if (!admits(level_, level)) return false;
    if (healthy_.load()) return true;
    return clock_.monotonicMillis() >= retryTime_.load();
}

void FileLoggingContext::log(Level level, std::string_view message, std::exception_ptr exception,
                             std::span<const std::string> args) {
    // The file keeps to its own level even when another output lets a more verbose message through.
    if (!admits(level_, level)) return;
    logToFile(DefaultLoggerContext::prepareLog(level, message, exception, args), true);
}

void FileLoggingContext::newline() {
    logToFile(platform::LINE_SEPARATOR, true);
}

void FileLoggingContext::raw(Level level, std::string_view text) {
    // Raw text is packet dumps at TRACE: it must not reach a file set to a quieter level.
    if (!admits(level_, level)) return;
    // Prefix and text in one locked write, so another thread's entry cannot land between them.
    std::string entry = DefaultLoggerContext::prepareLog(level, "", nullptr, {});
    entry += text;
    logToFile(entry, true);
}

void FileLoggingContext::logToFile(std::string_view text, bool flush) {
    std::scoped_lock lock(mutex_);
    const std::int64_t now = clock_.monotonicMillis();
    if (!healthy_.load() && now < retryTime_.load()) return;
    try {
        if (lastWriteTime_ >= 1 && now - lastWriteTime_ >= IDLE_CLOSE_MILLIS) closeLog();
        ensureOpen();
        checkRollingLog();
        if (isOpen()) {
            writeText(text);
            if (flush) flushWriter();
            lastWriteTime_ = now;
            healthy_.store(true);
        }
    } catch (const std::exception& e) {
        platform::writeStderr("Failed to log to " + file_.filename().string() + "\n" + exceptionText(e, "\n"));
        retryTime_.store(now + RETRY_MILLIS);
        healthy_.store(false);
        tryRecover(text, flush, now);
    }
}

void FileLoggingContext::tryRecover(std::string_view text, bool flush, std::int64_t now) {
    try {
        try {
            closeLog();
        } catch (const std::exception&) {
            // The handle is being replaced; a failure to flush or close the old one changes nothing.
        }
        ensureOpen();
        writeText(text);
        if (flush) flushWriter();
        lastWriteTime_ = clock_.monotonicMillis();
        healthy_.store(true);
    } catch (const std::exception&) {
        // Already reported above; the output stays quiet until the retry time.
        buffer_.clear();
        healthy_.store(false);
        retryTime_.store(now + RETRY_MILLIS);
    }
}

bool FileLoggingContext::isOpen() const {
    return stream_ != nullptr && stream_->file().isOpen();
}

void FileLoggingContext::ensureOpen() {
    if (!isOpen()) {
        createLogFile();
        healthy_.store(true);
    }
}

void FileLoggingContext::createLogFile() {
    // Log files can hold connection details, so a new file is readable by its owner alone.
    auto file = platform::RandomAccessFile::open(file_, true);
    file.seek(file.length());
    buffer_.clear();
    buffer_.reserve(WRITER_BUFFER_SIZE);
    stream_ = std::make_unique<common::util::RandomAccessOutputStream>(std::move(file));
}

void FileLoggingContext::closeLog() {
    if (stream_ == nullptr) {
        buffer_.clear();
        return;
    }
    std::exception_ptr failure;
    try {
        flushWriter();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    auto stream = std::move(stream_);
    try {
        stream->close();
    } catch (const std::exception&) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void FileLoggingContext::checkRollingLog() {
    if (!isOpen()) return;
    std::error_code ec;
    const fs::file_status status = fs::status(file_, ec);
    if (!fs::exists(status)) {
        closeLog();
        createLogFile();
        return;
    }
    // A device or pipe has no length to compare or roll.
    if (!fs::is_regular_file(status)) return;
    const auto pathSize = fs::file_size(file_, ec);
    if (ec) return;
    const std::int64_t handleLength = stream_->file().length();
    if (handleLength > static_cast<std::int64_t>(pathSize)) {
        closeLog();
        createLogFile();
        return;
    }
    if (handleLength > maxSize_) {
        closeLog();
        common::util::IOUtils::rollover(file_, maxFiles_);
        createLogFile();
    }
}

void FileLoggingContext::writeText(std::string_view text) {
    if (buffer_.size() + text.size() > WRITER_BUFFER_SIZE) {
        flushWriter();
        if (text.size() >= WRITER_BUFFER_SIZE) {
            stream_->write(text);
            return;
        }
    }
    buffer_.append(text);
}

void FileLoggingContext::flushWriter() {
    if (buffer_.empty() || stream_ == nullptr) return;
    try {
        stream_->write(std::string_view(buffer_));
    } catch (...) {
        // The text is lost either way; keeping it would write it twice once the file recovers.
        buffer_.clear();
        throw;
    }
    buffer_.clear();
}

}  // namespace common::logger
