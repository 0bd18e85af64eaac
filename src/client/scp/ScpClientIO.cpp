#include "client/scp/ScpClientIO.h"

#include <algorithm>

#include "brenlow/ssh/ChannelRequestFuture.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client::scp {

using common::logger::Log;
using common::ssh::SshException;

namespace {

// Long enough for a remote scp to finish once its input has ended; a peer stuck writing to a
// full window is not waited for long after a failure.
constexpr std::int64_t CLOSE_WAIT_MILLIS = 10000;
constexpr std::int64_t CLOSE_WAIT_AFTER_FAILURE_MILLIS = 2000;
constexpr std::size_t REMOTE_ERRORS_LIMIT = 2048;
// File data moves through the channel in batches of this size at most.
constexpr std::size_t SEND_BATCH_SIZE = 256 * 1024;

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

std::string singleQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

std::string ScpClientIO::printable(std::string_view text) {
    std::string shown(text);
    for (char& c : shown)
        if (isControl(static_cast<unsigned char>(c))) c = '?';
    return shown;
}

std::string ScpClientIO::quoteRemotePath(std::string_view remotePath) {
    if (std::any_of(remotePath.begin(), remotePath.end(),
                    [](char c) { return isControl(static_cast<unsigned char>(c)); }))
        throw SshException("The remote path contains control characters", SshException::CHANNEL_FAILURE);
    if (remotePath.starts_with("~/")) return "~/" + singleQuoted(remotePath.substr(2));
    if (remotePath.starts_with("-")) return singleQuoted("./" + std::string(remotePath));
    return singleQuoted(remotePath);
}

ScpClientIO::ScpEngineIO::ScpEngineIO(std::string command, std::shared_ptr<SessionChannelNG> session)
    : buffer_(BUFFER_SIZE, 0), command_(std::move(command)), session_(std::move(session)) {
    // Standard error is read only once the channel has closed: keep what the diagnostics show and
    // drop the rest, so a remote scp that writes much of it cannot stall the transfer.
    session_->limitStderr(REMOTE_ERRORS_LIMIT);
    in_ = session_->getInputStream();
    out_ = session_->getOutputStream();
    auto started = session_->executeCommand(command_);
    started->waitFor(EXEC_TIMEOUT_MILLIS);
    if (!started->isDone() || !started->isSuccess()) {
        closed_ = true;
        try {
            session_->close();
        } catch (const std::exception& e) {
            // The refusal is the failure to report; the channel goes with the connection anyway.
            Log::debug("Closing the refused scp channel failed: {}", e.what());
        }
        throw SshException("Failed to execute the command " + command_, SshException::CHANNEL_FAILURE);
    }
}

ScpClientIO::ScpEngineIO::~ScpEngineIO() {
    try {
        close(true);
    } catch (const std::exception& e) {
        // A destructor must not throw; the transfer's own failure was reported already.
        Log::debug("Closing the scp channel failed: {}", e.what());
    }
}

int ScpClientIO::ScpEngineIO::readByte() {
    return in_->read();
}

void ScpClientIO::ScpEngineIO::writeBytes(std::span<const std::uint8_t> bytes) {
    out_->write(bytes);
}

void ScpClientIO::ScpEngineIO::writeOk() {
    const std::uint8_t ok = 0;
    writeBytes({&ok, 1});
}

void ScpClientIO::ScpEngineIO::writeError(std::string_view text) {
    std::vector<std::uint8_t> record;
    record.reserve(text.size() + 1);
    record.push_back(1);
    record.insert(record.end(), text.begin(), text.end());
    writeBytes(record);
}

void ScpClientIO::ScpEngineIO::writeLine(std::string_view line) {
    std::vector<std::uint8_t> record(line.begin(), line.end());
    record.push_back('\n');
    writeBytes(record);
}

std::optional<std::string> ScpClientIO::ScpEngineIO::readRecord() {
    std::size_t length = 0;
    for (;;) {
        const int b = readByte();
        if (b < 0) {
            if (length == 0) return std::nullopt;
            throw platform::EOFException("Unexpected EOF");
        }
        if (b == '\n') break;
        if (length == buffer_.size()) throw platform::IOException("SCP control line longer than 32768 bytes");
        buffer_[length++] = static_cast<std::uint8_t>(b);
    }
    if (length == 0) throw platform::IOException("Unexpected <NL>");
    const std::string line(reinterpret_cast<const char*>(buffer_.data()), length);
    if (line[0] == 2) throw platform::IOException(printable(line.substr(1)));
    if (line[0] == 1) throw platform::IOException("SCP returned an unexpected error: " + printable(line.substr(1)));
    return line;
}

std::string ScpClientIO::ScpEngineIO::readString() {
    auto line = readRecord();
    if (!line) throw platform::EOFException("Unexpected EOF");
    return *line;
}

void ScpClientIO::ScpEngineIO::waitForResponse() {
    const int status = readByte();
    if (status == 0) return;
    if (status < 0) throw platform::EOFException("SCP returned unexpected EOF");
    const std::string message = readString();
    if (status == 2) throw platform::IOException(message);
    throw platform::IOException("SCP returned an unexpected error: " + message);
}

std::array<std::string, 3> ScpClientIO::ScpEngineIO::parseCommand(const std::string& line) {
    const auto s1 = line.find(' ');
    const auto s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
    if (s2 == std::string::npos) {
        writeError("Syntax error in cmd");
        throw platform::IOException("Syntax error in cmd");
    }
    return {line.substr(1, s1 - 1), line.substr(s1 + 1, s2 - s1 - 1), line.substr(s2 + 1)};
}

void ScpClientIO::ScpEngineIO::throwIfStopped() const {
    if (stopRequested_ && stopRequested_()) throw platform::IOException("The SCP transfer was stopped");
}

void ScpClientIO::ScpEngineIO::readCompleteFile(platform::FileChannel& out, std::int64_t length) {
    try {
        // Read in batches, not control-line buffers: a reader that takes what a whole read event
        // delivered makes one file write of it rather than one per packet.
        std::vector<std::uint8_t> batch(
            static_cast<std::size_t>(std::clamp<std::int64_t>(length, 1, static_cast<std::int64_t>(SEND_BATCH_SIZE))));
        std::int64_t remaining = length;
        while (remaining > 0) {
            throwIfStopped();
            const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(remaining, batch.size()));
            const auto n = in_->read(batch, 0, want);
            if (n < 0) throw platform::EOFException("SCP received an unexpected EOF");
            out.write(std::span(batch.data(), static_cast<std::size_t>(n)));
            remaining -= n;
        }
    } catch (...) {
        out.close();
        throw;
    }
    out.close();
}

void ScpClientIO::ScpEngineIO::writeCompleteFile(platform::FileChannel& in, std::int64_t length) {
    try {
        // A batch of chunks per channel write: each write has a cost of its own (the channel's
        // lock, a flush), so several packets go out per call. The chunks are read as before.
        std::vector<std::uint8_t> batch;
        if (length > 0) batch.reserve(static_cast<std::size_t>(std::min<std::int64_t>(length, SEND_BATCH_SIZE)));
        std::int64_t remaining = length;
        while (remaining > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, buffer_.size()));
            const auto n = in.read(std::span(buffer_.data(), want));
            if (n < 0) throw platform::EOFException("SCP received an unexpected EOF");
            batch.insert(batch.end(), buffer_.begin(), buffer_.begin() + n);
            remaining -= n;
            if (batch.size() + buffer_.size() > SEND_BATCH_SIZE || remaining == 0) {
                throwIfStopped();
                writeBytes(batch);
                batch.clear();
            }
        }
    } catch (...) {
        in.close();
        throw;
    }
    in.close();
}

void ScpClientIO::ScpEngineIO::close(bool afterFailure) {
    if (closed_) return;
    closed_ = true;
    std::exception_ptr eofFailure;
    try {
        out_->close();
    } catch (const platform::IOException&) {
        eofFailure = std::current_exception();
    }
    if (!eofFailure)
        session_->getCloseFuture()->waitFor(afterFailure ? CLOSE_WAIT_AFTER_FAILURE_MILLIS : CLOSE_WAIT_MILLIS);
    session_->close();
    collectRemoteErrors();
    if (eofFailure) throw SshException(eofFailure);
}

void ScpClientIO::ScpEngineIO::collectRemoteErrors() {
    // The channel is closed, so the stream only hands back what had arrived and never waits.
    auto err = session_->getStderrInputStream();
    std::string text;
    std::vector<std::uint8_t> chunk(1024);
    while (text.size() < REMOTE_ERRORS_LIMIT) {
        const auto n = err->read(chunk);
        if (n < 0) break;
        text.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
    }
    if (text.size() > REMOTE_ERRORS_LIMIT) text.resize(REMOTE_ERRORS_LIMIT);
    std::replace(text.begin(), text.end(), '\n', ' ');
    text = printable(text);
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    remoteErrors_ = first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::optional<std::int32_t> ScpClientIO::ScpEngineIO::exitStatus() const {
    const auto code = session_->getExitCode();
    if (code == SessionChannelNG::EXIT_CODE_NOT_RECEIVED) return std::nullopt;
    return code;
}

std::string ScpClientIO::ScpEngineIO::remoteDiagnostics() const {
    const auto status = exitStatus();
    if ((!status || *status == 0) && remoteErrors_.empty()) return "";
    std::string text = " (remote";
    if (status) text += " exit status " + std::to_string(*status);
    if (!remoteErrors_.empty()) text += ": " + remoteErrors_;
    return text + ")";
}

}  // namespace client::scp
