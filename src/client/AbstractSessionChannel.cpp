#include "client/AbstractSessionChannel.h"

#include <utility>

#include "brenlow/ssh/ChannelOpenException.h"
#include "common/logger/Log.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"

namespace client {

using brenlow::ssh::ChannelRequestFuture;
using common::logger::Log;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

namespace {

// Encodes a request's data; a text the chosen character set cannot take becomes an illegal-state
// failure before anything is queued, so the channel stays usable.
template <typename Build>
std::vector<std::uint8_t> encodeRequest(Build&& build) {
    ByteArrayWriter writer(64);
    try {
        build(writer);
    } catch (const platform::IOException& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
    return writer.toByteArray();
}

[[noreturn]] void throwMalformed() {
    throw platform::IllegalStateException("Unexpected I/O error reading channel request", std::current_exception());
}

}  // namespace

AbstractSessionChannel::AbstractSessionChannel(std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                                               UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize)
    : ChannelNG(std::string(SESSION_CHANNEL), maximumPacketSize, initialWindowSize, maximumWindowSize,
                minimumWindowSize) {}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::sendRequest(
    const std::string& requestType, std::optional<std::vector<std::uint8_t>> data) {
    auto future = std::make_shared<ChannelRequestFuture>();
    sendChannelRequest(requestType, true, data, future);
    return future;
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::allocatePseudoTerminal(std::string_view terminalType,
                                                                                     std::int32_t columns,
                                                                                     std::int32_t rows) {
    auto data = encodeRequest([&](ByteArrayWriter& w) {
        w.writeString(terminalType);
        w.writeInt(columns);
        w.writeInt(rows);
        w.writeInt(0);      // width in pixels
        w.writeInt(0);      // height in pixels
        w.writeString("");  // no terminal modes
    });
    auto future = sendRequest("pty-req", std::move(data));
    future->addFutureListener([terminal = terminal_](common::ssh::RequestFuture& done) {
        if (done.isSuccess()) terminal->store(true);
    });
    return future;
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::executeCommand(std::string_view command) {
    auto data = encodeRequest([&](ByteArrayWriter& w) { w.writeString(command); });
    return sendRequest("exec", std::move(data));
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::executeCommand(std::string_view command,
                                                                             std::string_view encoding) {
    auto data = encodeRequest([&](ByteArrayWriter& w) { w.writeString(command, encoding); });
    return sendRequest("exec", std::move(data));
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::startShell() {
    return sendRequest("shell", std::nullopt);
}

std::shared_ptr<ChannelRequestFuture> AbstractSessionChannel::startSubsystem(std::string_view name) {
    auto data = encodeRequest([&](ByteArrayWriter& w) { w.writeString(name, "UTF-8"); });
    return sendRequest("subsystem", std::move(data));
}

void AbstractSessionChannel::sendSignal(std::string_view signalName) {
    auto data = encodeRequest([&](ByteArrayWriter& w) { w.writeString(signalName, "UTF-8"); });
    sendChannelRequest("signal", false, data);
}

std::optional<std::string> AbstractSessionChannel::getExitSignal() const {
    std::lock_guard lock(exitSignalMutex_);
    return exitSignal_;
}

void AbstractSessionChannel::onChannelRequest(const std::string& requestType, bool wantReply,
                                              const std::optional<std::vector<std::uint8_t>>& data) {
    if (requestType == "exit-status") {
        if (!data) return;
        std::int32_t code = 0;
        try {
            ByteArrayReader reader{std::span<const std::uint8_t>(*data)};
            code = static_cast<std::int32_t>(reader.readInt());
        } catch (const platform::IOException&) {
            throwMalformed();
        }
        exitCode_.store(code);
        if (Log::isDebugEnabled()) log("Received exit-status " + std::to_string(code));
        return;
    }
    if (requestType == "exit-signal") {
        if (!data) return;
        std::string text;
        try {
            ByteArrayReader reader{std::span<const std::uint8_t>(*data)};
            const std::string signal = reader.readString();
            const int coreDumped = reader.read();
            if (coreDumped < 0) throw platform::EOFException();
            const std::string message = reader.readString();
            text = "Signal=" + signal + " CoreDump=" + (coreDumped != 0 ? "true" : "false") + " Message=" + message;
        } catch (const platform::IOException&) {
            throwMalformed();
        }
        {
            std::lock_guard lock(exitSignalMutex_);
            exitSignal_ = text;
        }
        if (Log::isDebugEnabled()) log("Received exit-signal " + common::util::escapeForLog(text));
        return;
    }
    // Flow control by the terminal is the server's business; there is nothing to keep here.
    if (requestType == "xon-xoff") return;

    if (Log::isDebugEnabled()) log("Ignoring channel request " + common::util::escapeForLog(requestType));
    if (wantReply) sendRequestResponse(false);
}

std::optional<std::vector<std::uint8_t>> AbstractSessionChannel::openChannel(
    const std::optional<std::vector<std::uint8_t>>& /*requestData*/) {
    throw brenlow::ssh::ChannelOpenException(std::string("A client does not accept session channels"),
                                             brenlow::ssh::ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
}

}  // namespace client
