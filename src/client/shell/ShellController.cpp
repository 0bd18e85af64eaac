#include "client/shell/ShellController.h"

#include "client/shell/BufferedShellInput.h"
#include "client/shell/ExpectShell.h"
#include "common/logger/Log.h"
#include "common/ssh/SshIOException.h"
#include "platform/Errors.h"

namespace client::shell {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::SshIOException;

namespace {
// Reason code of a channel read that timed out and may be retried.
constexpr int READ_TIMEOUT_REASON = 21;
}  // namespace

ShellController::ShellController(ExpectShell& shell, std::shared_ptr<ShellMatcher> matcher,
                                 std::shared_ptr<BufferedShellInput> in)
    : shell_(shell), matcher_(std::move(matcher)), in_(std::move(in)) {}

std::int32_t ShellController::readByte(const ReadDeadline& deadline) {
    for (;;) {
        try {
            return in_->read(deadline);
        } catch (const SshIOException& e) {
            if (e.getRealException().getReason() != READ_TIMEOUT_REASON) throw e.getRealException();
            if (deadline.hasPassed()) return READ_TIMED_OUT;
        } catch (const platform::IOException&) {
            throw SshException(std::current_exception());
        }
    }
}

bool ShellController::expectNextLine(std::string_view pattern) {
    return expect({std::string(pattern)}, ReadDeadline::none(), 1).outcome == Outcome::MATCHED;
}

ShellController::Result ShellController::expect(const std::vector<std::string>& patterns, const ReadDeadline& deadline,
                                                int maxLines, std::int64_t settleMillis) {
    // Reads and matches under the lock, as they must: a second reader would take bytes of these lines.
    std::lock_guard lock(mutex_);
    Result result;
    int lines = 0;
    for (;;) {
        ReadDeadline limit = deadline;
        if (settleMillis > 0 && !result.line.empty())
            limit = deadline.earliest(ReadDeadline::after(shell_.getClock(), settleMillis));
        const auto b = readByte(limit);
        if (b == READ_TIMED_OUT) {
            // Before the caller's deadline only the quiet limit can have run out.
            result.outcome = deadline.hasPassed() ? Outcome::TIMED_OUT : Outcome::SETTLED;
            return result;
        }
        if (b < 0) {
            Log::debug("Expect encountered EOF {} characters", result.line.size());
            eof_ = true;
            result.outcome = Outcome::END_OF_STREAM;
            return result;
        }
        if (b != '\r' && b != '\n') result.line.push_back(static_cast<char>(b));
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            if (matcher_->matches(result.line, patterns[i]) == ShellMatcher::Continue::CONTENT_MATCHES) {
                Log::debug("Matched: [{}] {} characters", patterns[i], result.line.size());
                result.outcome = Outcome::MATCHED;
                result.pattern = i;
                return result;
            }
        }
        if (b == '\n') {
            Log::debug("Shell output line of {} characters", result.line.size());
            if (++lines >= maxLines) {
                result.outcome = Outcome::LINES_ENDED;
                return result;
            }
            result.line.clear();
        }
    }
}

std::optional<std::string> ShellController::readLine(const ReadDeadline& deadline) {
    // Asked before the lock: the answer comes from the process, which has locks of its own.
    if (!isActive()) return std::nullopt;
    // Reads under the lock, as they must: it keeps a second reader from taking bytes of this line.
    std::lock_guard lock(mutex_);
    std::string line;
    for (;;) {
        const auto b = readByte(deadline);
        if (b == READ_TIMED_OUT) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (b < 0) {
            eof_ = true;
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (b == '\n') return line;
        if (b != '\r') line.push_back(static_cast<char>(b));
    }
}

void ShellController::typeAndReturn(std::string_view text) {
    shell_.typeAndReturn(text);
}

}  // namespace client::shell
