#include "client/shell/ShellInputStream.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "client/shell/ExpectShell.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace client::shell {

using common::logger::Log;

namespace {

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

ShellInputStream::ShellInputStream(std::shared_ptr<ExpectShell> shell, std::string beginMarker, std::string endMarker,
                                   std::string command, bool matchPrompt, std::string prompt)
    : shell_(std::move(shell)),
      beginMarker_(std::move(beginMarker)),
      endMarker_(std::move(endMarker)),
      prompt_(std::move(prompt)),
      command_(std::move(command)),
      matchPrompt_(matchPrompt) {}

std::int32_t ShellInputStream::parseExitCode(std::string_view status) {
    const auto text = trim(status);
    if (text == "True") return 0;
    if (text == "False") return 1;
    std::string_view digits = text;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        Log::debug("Failed to get exit code: {} characters", text.size());
        return EXIT_CODE_UNKNOWN;
    }
    return value;
}

std::string ShellInputStream::getCommandOutput() const {
    return trim(output_);
}

ShellInputStream::LineRead ShellInputStream::nextLine(const ReadDeadline& deadline, std::string& line) {
    auto& in = shell_->bufferedInput();
    const auto take = [&](LineRead status) {
        line = trim(partialLine_);
        partialLine_.clear();
        return status;
    };
    for (;;) {
        // After a CR the next byte decides whether an LF completes the line end.
        if (lineEndedByCr_) in.mark(1);
        const auto b = in.read(deadline);
        if (b == READ_TIMED_OUT) {
            if (lineEndedByCr_) in.cancelMark();
            return LineRead::TIMED_OUT;
        }
        if (lineEndedByCr_) {
            lineEndedByCr_ = false;
            // CR LF and a lone CR each end one line.
            if (b >= 0 && b != '\n') in.reset();
            in.cancelMark();
            return take(LineRead::LINE);
        }
        if (b < 0) {
            const auto status = take(LineRead::LINE);
            return line.empty() ? LineRead::END_OF_STREAM : status;
        }
        if (b == '\n') return take(LineRead::LINE);
        if (b == '\r') {
            lineEndedByCr_ = true;
            continue;
        }
        partialLine_.push_back(static_cast<char>(b));
    }
}

std::optional<std::string> ShellInputStream::readLine() {
    shell_->bufferedInput().cancelMark();
    if (!active_) throw platform::EOFException("The command has ended");
    std::string line;
    if (nextLine(ReadDeadline::none(), line) == LineRead::END_OF_STREAM) return std::nullopt;
    return line;
}

std::int32_t ShellInputStream::waitForBegin(const ReadDeadline& deadline) {
    if (partialLine_.empty() && !lineEndedByCr_) Log::debug("Expecting begin marker");
    shell_->bufferedInput().cancelMark();
    for (;;) {
        std::string line;
        const auto status = nextLine(deadline, line);
        if (status == LineRead::TIMED_OUT) return READ_TIMED_OUT;
        if (status == LineRead::END_OF_STREAM) {
            Log::debug("Failed to read from shell whilst waiting for begin marker");
            shell_->internalClose();
            // Nothing more will come: the process is over, with no status.
            exitCode_ = EXIT_CODE_UNKNOWN;
            active_ = false;
            return READ_END_OF_STREAM;
        }
        if (line.ends_with(beginMarker_)) break;
    }
    expectingBegin_ = false;
    currentLine_.clear();
    Log::debug("Found begin marker");
    return 0;
}

void ShellInputStream::cleanup(const char* name, std::int32_t exitCode) {
    Log::debug("Found {} marker", name);
    exitCode_ = exitCode;
    // A shell closed meanwhile stays closed.
    if (shell_->getState() == ExpectShell::STATE_COMMAND_RUNNING) shell_->setState(ExpectShell::STATE_READY);
    active_ = false;
}

std::int32_t ShellInputStream::collectExitCode(const ReadDeadline& deadline) {
    auto& in = shell_->bufferedInput();
    if (!collectingStatus_) {
        Log::debug("Looking for exit code");
        collectingStatus_ = true;
    }
    for (;;) {
        const auto b = in.read(deadline);
        if (b == READ_TIMED_OUT) return READ_TIMED_OUT;
        if (b < 0 || b == '\n') break;
        status_.push_back(static_cast<char>(b));
    }
    collectingStatus_ = false;
    const auto code = parseExitCode(status_);
    Log::debug("Exit code is {}", code);
    cleanup("end", code);
    if (platform::SystemProperties::getBoolean("tolvane.discardShellInputBeforeEOF")) {
        std::uint8_t discard[255];
        const auto n = in.read(discard, deadline);
        Log::debug("Discarded {} bytes", n > 0 ? n : 0);
    }
    return READ_END_OF_STREAM;
}

std::int32_t ShellInputStream::read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) {
    if (dest.empty()) return 0;
    const auto b = read(deadline);
    if (b < 0) return b;
    dest[0] = static_cast<std::uint8_t>(b);
    return 1;
}

std::int32_t ShellInputStream::read(const ReadDeadline& deadline) {
    // After the end nothing is read: what follows on the shared input belongs to the next command.
    if (!active_) return READ_END_OF_STREAM;
    if (expectingBegin_) {
        const auto r = waitForBegin(deadline);
        if (r != 0) return r;
    }
    if (collectingStatus_) return collectExitCode(deadline);
    auto& in = shell_->bufferedInput();
    in.mark(static_cast<std::int32_t>(std::max(endMarker_.size(), prompt_.size())));
    auto b = in.read(deadline);
    if (b == READ_TIMED_OUT) {
        in.cancelMark();
        return READ_TIMED_OUT;
    }
    const auto byteAt = [](const std::string& s, std::size_t i) {
        return static_cast<std::int32_t>(static_cast<unsigned char>(s[i]));
    };
    const std::string* target = nullptr;
    if (b >= 0 && !endMarker_.empty() && b == byteAt(endMarker_, 0)) {
        target = &endMarker_;
    } else if (b >= 0 && matchPrompt_ && !prompt_.empty() && b == byteAt(prompt_, 0)) {
        target = &prompt_;
    }
    if (target) {
        matchPos_ = 1;
        while (matchPos_ < target->size()) {
            b = in.read(deadline);
            if (b == READ_TIMED_OUT) {
                // Step back so the next read matches again from the same byte.
                in.reset();
                in.cancelMark();
                matchPos_ = 0;
                return READ_TIMED_OUT;
            }
            if (b != byteAt(*target, matchPos_)) break;
            ++matchPos_;
        }
        if (matchPos_ == target->size()) {
            matchPos_ = 0;
            in.cancelMark();
            if (target == &endMarker_) return collectExitCode(deadline);
            cleanup("prompt", EXIT_CODE_UNKNOWN);
            return READ_END_OF_STREAM;
        }
    }
    in.reset();
    b = in.read(deadline);
    if (b == READ_TIMED_OUT) {
        in.cancelMark();
        return READ_TIMED_OUT;
    }
    if (b < 0) {
        Log::debug("Stream ended before we could read an exit code");
        cleanup("EOF", EXIT_CODE_UNKNOWN);
        return READ_END_OF_STREAM;
    }
    matchPos_ = 0;
    currentLine_.push_back(static_cast<char>(b));
    output_.push_back(static_cast<char>(b));
    if (b == '\n') {
        // Output may carry secrets: its size goes to the log, not its text.
        Log::debug("Shell output line of {} characters", currentLine_.size());
        currentLine_.clear();
    }
    in.cancelMark();
    return b;
}

}  // namespace client::shell
