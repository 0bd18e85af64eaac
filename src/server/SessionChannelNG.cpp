#include "server/SessionChannelNG.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/CachingDataWindow.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/TerminalModes.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/policy/ShellPermission.h"
#include "common/policy/ShellPolicy.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/IdleStateManager.h"
#include "common/ssh/Subsystem.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/LogSafeText.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"
#include "server/DefaultServerChannelFactory.h"
#include "server/SshServerContext.h"

namespace server {

using brenlow::ssh::SshTransport;
using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;
using common::policy::ShellPermission;
using common::policy::ShellPolicy;
using common::util::ByteArrayReader;
using common::util::UnsignedInteger32;

namespace {

constexpr std::string_view PTY_REQ = "pty-req";
constexpr std::string_view X11_REQ = "x11-req";
constexpr std::string_view ENV = "env";
constexpr std::string_view SHELL = "shell";
constexpr std::string_view EXEC = "exec";
constexpr std::string_view SUBSYSTEM = "subsystem";
constexpr std::string_view WINDOW_CHANGE = "window-change";
constexpr std::string_view SIGNAL = "signal";
constexpr std::string_view AUTH_AGENT_REQ = "auth-agent-req";
constexpr std::string_view AUTH_AGENT_REQ_OPENSSH = "auth-agent-req@openssh.com";
constexpr std::string_view SFTP = "sftp";

bool isTerminalRequest(std::string_view type) {
    return type == SHELL || type == EXEC || type == SUBSYSTEM;
}

std::shared_ptr<ShellPolicy> shellPolicyOf(const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    if (!connection) throw platform::NullPointerException("connection");
    return connection->getContext().getPolicy<ShellPolicy>();
}

// RFC 4254 section 8: opcode and uint32 pairs up to TTY_OP_END. Decoded as the terminal-modes
// builder does, but without its DEBUG line per mode: the modes are the client's own settings.
// platform::IOException for an opcode no mode has or a value cut short.
void checkTerminalModes(std::span<const std::uint8_t> modes) {
    ByteArrayReader reader(modes);
    for (;;) {
        const int opcode = reader.read();
        if (opcode < 0 || opcode == brenlow::ssh::TerminalModes::TTY_OP_END) return;
        try {
            brenlow::ssh::TerminalModes::fromMode(opcode);
        } catch (const platform::Exception&) {
            throw platform::IOException("Unknown terminal mode opcode " + std::to_string(opcode),
                                        std::current_exception());
        }
        reader.readInt();
    }
}

void fire(const Event& event) {
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

}  // namespace

SessionChannelNG::SessionChannelNG(const std::shared_ptr<brenlow::ssh::Connection>& connection)
    : SessionChannelNG(connection, shellPolicyOf(connection)) {}

SessionChannelNG::SessionChannelNG(const std::shared_ptr<brenlow::ssh::Connection>&,
                                   std::shared_ptr<ShellPolicy> policy)
    : ChannelNG(std::string(CHANNEL_TYPE), policy->getSessionMaxPacketSize(), UnsignedInteger32(0),
                policy->getSessionMaxWindowSize(), policy->getSessionMinWindowSize()),
      shellPolicy_(std::move(policy)),
      lastActivity_(getClock().currentTimeMillis()) {}

SessionChannelNG::~SessionChannelNG() = default;

std::shared_ptr<SessionChannelNG> SessionChannelNG::sharedSession() {
    return std::static_pointer_cast<SessionChannelNG>(shared_from_this());
}

SshServerContext& SessionChannelNG::getServerContext() const {
    auto* context = dynamic_cast<SshServerContext*>(&getContext());
    if (!context) throw platform::IllegalStateException("The session's connection is not a server connection");
    return *context;
}

std::int64_t SessionChannelNG::now() const {
    return getClock().currentTimeMillis();
}

std::shared_ptr<brenlow::ssh::CachingDataWindow> SessionChannelNG::createCache(std::int32_t) {
    // The initial window is 0, but the window opens to its maximum once the session starts.
    const auto capacity = static_cast<std::int32_t>(
        std::min<std::int64_t>(getLocalWindow().getMaximumWindowSpace().longValue(), INT32_MAX));
    return std::make_shared<brenlow::ssh::CachingDataWindow>(capacity, this, getClock());
}

brenlow::ssh::ChannelOutputStream& SessionChannelNG::getErrorStream() {
    std::call_once(errorStreamOnce_, [this] {
        errorStream_ = std::make_unique<brenlow::ssh::ChannelOutputStream>(weak_from_this(), SSH_EXTENDED_DATA_STDERR);
    });
    return *errorStream_;
}

std::map<std::string, std::string> SessionChannelNG::getEnvironment() const {
    std::lock_guard lock(environmentMutex_);
    return environment_;
}

std::shared_ptr<common::ssh::Subsystem> SessionChannelNG::getSubsystem() const {
    std::lock_guard lock(subsystemMutex_);
    return subsystem_;
}

// ---- Idle state

common::ssh::IdleStateManager* SessionChannelNG::idleStates() const {
    auto connection = getSshConnection();
    if (!connection) return nullptr;
    auto* transport = dynamic_cast<brenlow::ssh::TransportProtocol*>(&connection->getTransport());
    if (!transport) return nullptr;
    auto socket = transport->getSocketConnection();
    if (!socket) return nullptr;
    return &socket->getIdleStates();
}

void SessionChannelNG::onChannelOpen() {
    if (!shellPolicy_->getSessionTimeout()) return;
    if (auto* registry = idleStates())
        registry->registerListener(std::static_pointer_cast<common::ssh::IdleStateListener>(sharedSession()));
}

void SessionChannelNG::resetIdleState() {
    lastActivity_.store(now());
    if (!shellPolicy_->getSessionTimeout()) return;
    if (auto* registry = idleStates()) registry->reset(*this);
}

bool SessionChannelNG::idle() {
    const auto& timeout = shellPolicy_->getSessionTimeout();
    if (!timeout) return true;
    const std::int64_t idleSeconds = (now() - lastActivity_.load()) / 1000;
    const std::int64_t timeoutSeconds = timeout->count() / 1000;
    if (idleSeconds <= timeoutSeconds) return false;
    Log::debug("Session has timed out!");
    timedOut_.store(true);
    close();
    return true;
}

void SessionChannelNG::onChannelClosing() {
    if (!shellPolicy_->getSessionTimeout() || timedOut_.load()) return;
    try {
        if (auto* registry = idleStates()) registry->remove(*this);
    } catch (const platform::IllegalStateException&) {
        // The socket has left its selector thread: there is no registry left to leave.
        Log::debug("No idle registry to leave on close", std::current_exception());
    }
}

// ---- Requests

void SessionChannelNG::disconnectForProtocolError(const std::string& description) {
    auto connection = getSshConnection();
    if (!connection) return;
    connection->getTransport().disconnect(SshTransport::PROTOCOL_ERROR, description);
}

void SessionChannelNG::onChannelRequest(const std::string& requestType, bool wantReply,
                                        const std::optional<std::vector<std::uint8_t>>& data) {
    // RFC 4254 section 6.5: one shell, command or subsystem per session, after its set-up.
    if (isTerminalRequest(requestType)) {
        bool expected = false;
        if (!terminalStarted_.compare_exchange_strong(expected, true)) {
            disconnectForProtocolError("Duplicate or unexpected session terminal request");
            return;
        }
    } else if (terminalStarted_.load() && (requestType == PTY_REQ || requestType == ENV)) {
        disconnectForProtocolError("Session setup request received after terminal start");
        return;
    }

    resetIdleState();

    static const std::vector<std::uint8_t> none;
    std::span<const std::uint8_t> bytes = data ? std::span<const std::uint8_t>(*data) : std::span(none);
    bool success = false;
    try {
        success = processRequest(requestType, bytes);
    } catch (const platform::IOException&) {
        Log::debug("An unexpected exception occurred", std::current_exception());
        success = false;
    }

    if (success && (requestType == EXEC || requestType == SHELL)) {
        sendWindowAdjust();
        resetIdleState();
        if (wantReply) sendRequestResponse(true);
    } else if (wantReply) {
        sendRequestResponse(success);
    }

    if (!success && isTerminalRequest(requestType)) close();
}

bool SessionChannelNG::processRequest(const std::string& requestType, std::span<const std::uint8_t> data) {
    ByteArrayReader reader(data);
    if (requestType == PTY_REQ) {
        const std::string terminal = reader.readString();
        const auto width = reader.readInt();
        const auto height = reader.readInt();
        reader.readInt();
        reader.readInt();
        checkTerminalModes(reader.readBinaryString());
        // The terminal type and size only: the modes are the client's own settings.
        Log::debug("{} pseudo terminal requested", common::util::escapeForLog(terminal));
        Log::debug("Terminal dimensions are {}x{}", width, height);
        return true;
    }
    if (requestType == X11_REQ) {
        if (reader.read() < 0) throw platform::EOFException();
        reader.readString();
        reader.readString();
        reader.readInt();
        return false;
    }
    if (requestType == ENV) {
        std::string name = reader.readString();
        std::string value = reader.readString();
        {
            std::lock_guard lock(environmentMutex_);
            environment_.insert_or_assign(name, std::move(value));
        }
        // Values often carry tokens: only the name is logged.
        Log::debug("{} environment variable set", common::util::escapeForLog(name));
        return false;
    }
    if (requestType == SHELL) return processShell();
    if (requestType == EXEC) return processExec(reader.readString());
    if (requestType == SUBSYSTEM) return processSubsystem(reader.readString());
    if (requestType == WINDOW_CHANGE) {
        for (int i = 0; i < 4; ++i)
            reader.readInt();
        return false;
    }
    if (requestType == SIGNAL) {
        reader.readString();
        return false;
    }
    if (requestType == AUTH_AGENT_REQ) {
        Log::debug("Agent forwarding requested for auth-agent");
        return false;
    }
    if (requestType == AUTH_AGENT_REQ_OPENSSH) {
        Log::debug("Agent forwarding requested for auth-agent@openssh.com");
        return false;
    }
    return false;
}

bool SessionChannelNG::processShell() {
    auto connection = getSshConnection();
    bool started = false;
    if (shellPolicy_->check(connection.get(), ShellPermission::SHELL)) started = startShell();
    Event event(sharedSession(), EventCodes::EVENT_SHELL_SESSION_STARTED, started);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    fire(event);
    Log::debug("Shell {}", started ? "started" : "failed");
    return started;
}

bool SessionChannelNG::processExec(const std::string& command) {
    auto connection = getSshConnection();
    bool executed = false;
    if (shellPolicy_->check(connection.get(), ShellPermission::EXEC, command))
        executed = executeCommand(common::util::Utils::splitToArgsArray(command));
    // The command goes to in-process listeners only; it is not logged here.
    Event event(sharedSession(), EventCodes::EVENT_SHELL_COMMAND, executed);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    event.addUnloggedAttribute(EventCodes::ATTRIBUTE_COMMAND, command);
    fire(event);
    Log::debug(executed ? "Command started" : "Command failed");
    return executed;
}

bool SessionChannelNG::processSubsystem(const std::string& name) {
    auto connection = getSshConnection();
    bool started = false;
    if (shellPolicy_->check(connection.get(), ShellPermission::SUBSYSTEM, name)) {
        started = startSubsystem(name);
        Log::debug("{} was {}", common::util::escapeForLog(name), started ? "opened" : "not opened");
    }
    if (name == SFTP) {
        auto policy = getContext().getPolicy<common::policy::FileSystemPolicy>();
        std::lock_guard lock(getLocalWindow().lock());
        getLocalWindow().setMaximumWindowSpace(policy->getSftpMaxWindowSize());
        getLocalWindow().setMinimumWindowSpace(policy->getSftpMinWindowSize());
        // The packet size was announced in the open confirmation and stays as announced.
    }
    sendWindowAdjust();
    return started;
}

bool SessionChannelNG::executeCommand(const std::vector<std::string>& arguments) {
    try {
        getServerContext().getChannelFactory()->executeCommand(sharedSession(), arguments, getEnvironment());
        return true;
    } catch (const brenlow::ssh::UnsupportedChannelException&) {
        Log::debug("Failed to execute command", std::current_exception());
    } catch (const common::permissions::PermissionDeniedException&) {
        Log::debug("Failed to execute command", std::current_exception());
    }
    return false;
}

bool SessionChannelNG::startSubsystem(const std::string& name) {
    try {
        auto subsystem = getServerContext().getChannelFactory()->createSubsystem(name, sharedSession());
        if (!subsystem) throw brenlow::ssh::UnsupportedChannelException("");
        std::lock_guard lock(subsystemMutex_);
        subsystem_ = std::move(subsystem);
        return true;
    } catch (const brenlow::ssh::UnsupportedChannelException&) {
        Log::debug("Failed to create instance of supported subsystem {}", std::current_exception(),
                   common::util::escapeForLog(name));
    } catch (const common::permissions::PermissionDeniedException&) {
        Log::debug("Failed to create instance of supported subsystem {}", std::current_exception(),
                   common::util::escapeForLog(name));
    }
    return false;
}

// ---- Data, EOF, free

void SessionChannelNG::onChannelData(std::span<const std::uint8_t> data) {
    resetIdleState();
    auto subsystem = getSubsystem();
    if (!subsystem) {
        if (isClosing() || isChannelClosed()) {
            // Nobody will read it: a failed subsystem request was granted a window larger than
            // the cache, and caching would then wait for a reader that never comes.
            consumeWindowSpace(static_cast<std::int32_t>(data.size()));
            return;
        }
        ChannelNG::onChannelData(data);
        return;
    }
    if (!subsystemBuffer_ || subsystemBuffer_->capacity() < data.size())
        subsystemBuffer_ = std::make_unique<common::util::ByteBuffer>(
            std::max<std::size_t>(data.size(), static_cast<std::size_t>(std::max(getLocalPacket(), 0))));
    subsystemBuffer_->clear();
    subsystemBuffer_->put(data);
    subsystemBuffer_->flip();
    try {
        subsystem->processMessage(*subsystemBuffer_);
    } catch (const platform::IOException&) {
        Log::debug("The channel failed to process a subsystem message", std::current_exception());
        close();
    }
}

void SessionChannelNG::onExtendedData(std::span<const std::uint8_t>, std::int32_t) {
    resetIdleState();
}

void SessionChannelNG::onRemoteEOF() {
    // RFC 4254 section 5.3: EOF ends the client's data only. Closing at once would cut off the
    // replies of a subsystem's queued requests, or a refusal text the session still owes.
    if (getSubsystem() || keepsOpenAfterRemoteEOF()) return;
    close();
}

void SessionChannelNG::onChannelFree() {
    std::shared_ptr<common::ssh::Subsystem> subsystem;
    {
        std::lock_guard lock(subsystemMutex_);
        subsystem = std::move(subsystem_);
    }
    if (!subsystem) return;
    // Freed behind the messages still queued for it on "Subsystem.queue.in", so none of them
    // runs on a subsystem that has already let go of its resources.
    auto connection = getSshConnection();
    if (connection) {
        try {
            connection->addTask(
                common::ssh::Subsystem::incomingQueue(),
                std::make_shared<common::ssh::LambdaTask>(connection, [subsystem] { subsystem->free(); }));
            return;
        } catch (...) {
            // The connection's executor has stopped: nothing more runs on that queue.
            Log::debug("Freeing the subsystem at once: its queue refused the task", std::current_exception());
        }
    }
    subsystem->free();
}

}  // namespace server
