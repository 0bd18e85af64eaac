// The SFTP server subsystem over standard input and output, without SSH underneath, so that real
// clients can drive it through a pipe: `sftp -D 'sftp-stdio-server --root DIR'`, or sshd's
// "Subsystem sftp sftp-stdio-server --root DIR".
//
//   sftp-stdio-server --root DIR [--max-version N] [--refuse-empty-uploads] [--no-extensions] [--events FILE]
//                     [--debug]
//
// --root         the directory served, as home and sandbox root (made canonical)
// --max-version  the highest SFTP version offered, 3 to 6 (default 6)
// --refuse-empty-uploads  removes a new file closed with nothing written and answers the close
//                with a failure; by default it is kept, as every other server keeps it
//                (--allow-empty-uploads, the default, is still taken)
// --no-extensions  serves no SSH_FXP_EXTENDED request (the policy's default); otherwise every
//                extension of the library is served and the usual ones are announced
// --events       appends one line per SFTP event to FILE: the code in hex, "ok" or "failed",
//                then NAME=value for the file, byte-count and failure attributes it carries
// --debug        the library's log, at DEBUG, on standard error
//
// Standard output carries nothing but SFTP packets. The program ends with status 0 once the
// subsystem has cleaned up, after end of input or when the subsystem closes its side; 2 on a
// usage error, 1 when it cannot start.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/events/ValueText.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/policy/FileSystemPolicyBuilder.h"
#include "common/sftp/extensions/BuiltInSftpExtensionFactory.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Channel.h"
#include "common/ssh/ChannelEventListener.h"
#include "common/ssh/Connection.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ConnectionManager.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/ProtocolContext.h"
#include "common/util/ByteBuffer.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "support/SftpRootFileFactory.h"

namespace {

namespace fs = std::filesystem;
using common::logger::Log;

constexpr std::int64_t STDIN_POLL_MILLIS = 200;
constexpr std::size_t STDIN_CHUNK = 262144;
// Request bytes read but not yet processed at most, as an SSH channel's window bounds them: past
// it the program stops reading until the subsystem has worked some off (it must hold the largest
// request the subsystem takes).
constexpr std::uint64_t INPUT_WINDOW = 1048576;

struct Options {
    fs::path root;
    int maxVersion = 6;
    bool allowEmptyUploads = true;
    bool extensions = true;
    std::optional<fs::path> events;
    bool debug = false;
};

void usage(std::string_view problem) {
    platform::writeStderr(
        std::string("sftp-stdio-server: ") + std::string(problem) +
        "\nusage: sftp-stdio-server --root DIR [--max-version 3..6] [--refuse-empty-uploads] [--no-extensions] "
        "[--events FILE] [--debug]\n");
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    bool rootGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--root") {
            auto v = value();
            if (!v || v->empty()) return usage("--root needs a directory"), std::nullopt;
            options.root = std::string(*v);
            rootGiven = true;
        } else if (arg == "--max-version") {
            auto v = value();
            int n = 0;
            if (!v) return usage("--max-version needs a number"), std::nullopt;
            auto [end, error] = std::from_chars(v->data(), v->data() + v->size(), n);
            if (error != std::errc() || end != v->data() + v->size() || n < 3 || n > 6)
                return usage("--max-version takes 3, 4, 5 or 6"), std::nullopt;
            options.maxVersion = n;
        } else if (arg == "--events") {
            auto v = value();
            if (!v || v->empty()) return usage("--events needs a file"), std::nullopt;
            options.events = fs::path(std::string(*v));
        } else if (arg == "--allow-empty-uploads") {
            options.allowEmptyUploads = true;
        } else if (arg == "--refuse-empty-uploads") {
            options.allowEmptyUploads = false;
        } else if (arg == "--no-extensions") {
            options.extensions = false;
        } else if (arg == "--debug") {
            options.debug = true;
        } else {
            return usage("unknown option " + std::string(arg)), std::nullopt;
        }
    }
    if (!rootGiven) return usage("--root is required"), std::nullopt;
    return options;
}

// The channel of a pipe: data goes to standard output whole, there is no window to keep, and
// end of input is the peer's end-of-data.
class StdioChannel : public common::ssh::Channel {
public:
    void setConnection(std::shared_ptr<common::ssh::Connection> connection) { connection_ = std::move(connection); }

    State getState() const override { return closed_.load() ? State::CLOSED : State::OPEN; }
    std::shared_ptr<common::ssh::Connection> getConnection() const override { return connection_.lock(); }
    bool isRemoteEOF() const override { return remoteEOF_.load(); }
    void addEventListener(std::shared_ptr<common::ssh::ChannelEventListener> listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }
    void close(bool) override {
        if (closed_.exchange(true)) return;
        for (const auto& listener : listeners())
            listener->onChannelClosing(*this);
        for (const auto& listener : listeners())
            listener->onChannelClose(*this);
        {
            std::lock_guard lock(mutex_);
            closeDone_ = true;
        }
        changed_.notify_all();
    }
    // The subsystem gives back what it has processed.
    void consumeWindowSpace(std::uint32_t count) override {
        {
            std::lock_guard lock(mutex_);
            outstanding_ -= std::min<std::uint64_t>(outstanding_, count);
        }
        changed_.notify_all();
    }
    // Counts bytes handed to the subsystem.
    void delivered(std::size_t count) {
        std::lock_guard lock(mutex_);
        outstanding_ += count;
    }
    // Waits until fewer than `window` delivered bytes are unprocessed, or the channel closed.
    void awaitWindow(std::uint64_t window) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return outstanding_ < window || closeDone_ || closed_.load(); });
    }
    void sendChannelDataAndBlock(std::span<const std::uint8_t> data) override {
        if (closed_.load()) throw platform::IOException("The channel is closed");
        if (!platform::tryWriteStdout(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
            throw platform::IOException("Standard output is closed");
    }

    // Tells the listeners the input has ended, once.
    void remoteEOF() {
        if (remoteEOF_.exchange(true)) return;
        for (const auto& listener : listeners())
            listener->onChannelEOF(*this);
    }
    // Waits until close() has told every listener.
    void awaitClosed() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closeDone_; });
    }

private:
    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners() const {
        std::lock_guard lock(mutex_);
        return listeners_;
    }

    std::weak_ptr<common::ssh::Connection> connection_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> remoteEOF_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners_;  // guarded by mutex_
    bool closeDone_ = false;                                                     // guarded by mutex_
    std::uint64_t outstanding_ = 0;                                              // guarded by mutex_
};

// Does nothing on a connection queue: once it is done, everything queued there before it has
// finished.
class QueueBarrier : public common::ssh::ConnectionAwareTask {
public:
    using ConnectionAwareTask::ConnectionAwareTask;

protected:
    void doTask() override {}
};

// The connection of the pipe: its tasks run on the context's executor; a disconnect closes the
// channel, which is all there is to end.
class StdioConnection : public common::ssh::Connection {
public:
    StdioConnection(common::ssh::ProtocolContext& context, std::shared_ptr<StdioChannel> channel)
        : manager_("sftp-stdio-server"), support_(context), channel_(std::move(channel)) {}

    common::ssh::ConnectionManager& getConnectionManager() override { return manager_; }
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        support_.addTask(queueId, std::move(task));
    }
    void disconnect(std::string_view description) override {
        Log::debug("Disconnect requested: {}", std::string(description));
        if (auto channel = channel_.lock()) channel->close(true);
    }
    // The global listener of --events sees every event; the connection has no listeners of its own.
    void fireEvent(const common::events::Event&) override {}
    bool hasEventListeners() const override { return false; }

private:
    class Support : public common::ssh::ExecutorOperationSupport {
    public:
        explicit Support(common::ssh::ProtocolContext& context)
            : ExecutorOperationSupport("sftp-stdio-server"), context_(context) {}
        common::ssh::ProtocolContext& getContext() override { return context_; }

    private:
        common::ssh::ProtocolContext& context_;
    };

    common::ssh::ConnectionManager manager_;
    Support support_;
    std::weak_ptr<StdioChannel> channel_;
};

// Tabs, line ends and backslashes escaped, so that one event stays one line.
std::string eventValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

class EventFile : public common::events::EventListener {
public:
    explicit EventFile(const fs::path& path) : out_(path, std::ios::app) {
        if (!out_) throw platform::IOException("Cannot open the events file " + path.string());
    }

    void processEvent(const common::events::Event& event) override {
        const auto code = static_cast<std::uint32_t>(event.getCode());
        if (code < 0xFF000050u || code > 0xFF00006Fu) return;  // SFTP events only
        namespace codes = common::events;
        static constexpr std::array<std::string_view, 9> names = {
            codes::EventCodes::ATTRIBUTE_FILE_NAME,        codes::EventCodes::ATTRIBUTE_FILE_NEW_NAME,
            codes::EventCodes::ATTRIBUTE_FILE_TARGET,      codes::EventCodes::ATTRIBUTE_DIRECTORY_PATH,
            codes::EventCodes::ATTRIBUTE_BYTES_READ,       codes::EventCodes::ATTRIBUTE_BYTES_WRITTEN,
            codes::EventCodes::ATTRIBUTE_BYTES_TRANSFERED, codes::EventCodes::ATTRIBUTE_OPERATION_STARTED,
            codes::EventCodes::ATTRIBUTE_THROWABLE};
        char hex[9];
        auto [end, error] = std::to_chars(hex, hex + sizeof hex, code, 16);
        std::string line(hex, error == std::errc() ? end : hex);
        line += event.getState() ? "\tok" : "\tfailed";
        for (auto name : names) {
            if (!event.hasAttribute(name)) continue;
            // Appended piece by piece: the chained temporaries draw a false -Wrestrict from g++ 12 at -O2.
            line += '\t';
            line += name;
            line += '=';
            line += eventValue(common::events::anyText(event.getAttribute(name)));
        }
        std::lock_guard lock(mutex_);
        out_ << line << "\n";
        out_.flush();
    }

private:
    std::mutex mutex_;
    std::ofstream out_;
};

int serve(const Options& options) {
    platform::ignoreBrokenPipe();
    // The log's configuration is not taken from the client's directory, so there is nothing to
    // watch: a watcher would only cost a thread, and closing it tens of milliseconds at exit.
    platform::SystemProperties::set("tolvane.log.nothread", "true");
    auto& logger = Log::getDefaultContext();
    logger.reset();  // nothing from a logging.properties in the client's directory
    if (options.debug) logger.enableConsole(common::logger::Level::DEBUG);

    std::error_code failure;
    const fs::path root = fs::canonical(options.root, failure);
    if (failure || !fs::is_directory(root)) {
        usage("--root must name an existing directory: " + options.root.string());
        return 2;
    }

    std::shared_ptr<EventFile> events;
    if (options.events) {
        events = std::make_shared<EventFile>(*options.events);
        common::events::EventServiceImplementation::getInstance().addListener(events);
    }

    common::ssh::ProtocolContext context;
    auto policy = common::policy::FileSystemPolicy::create();
    policy.withFileFactory(test_support::rootFileFactory(root))
        .withSftpVersion(options.maxVersion)
        .withAllowZeroLengthFileUpload(options.allowEmptyUploads);
    if (options.extensions)
        policy.withSFTPExtensionFactory(std::make_shared<common::sftp::extensions::BuiltInSftpExtensionFactory>());
    context.setPolicy(policy.build());

    auto channel = std::make_shared<StdioChannel>();
    auto connection = std::make_shared<StdioConnection>(context, channel);
    channel->setConnection(connection);

    auto subsystem = std::make_shared<common::sftp::server::SftpSubsystem>();
    // This thread does nothing but read requests, so it may as well run them: no hand-off to a
    // worker and back for every request, and a client that stops reading replies stops this
    // loop from taking more requests.
    subsystem->setProcessOnDeliveringThread(true);
    subsystem->init(channel, context);

    common::util::ByteBuffer data(STDIN_CHUNK);
    while (!channel->isClosed()) {
        channel->awaitWindow(INPUT_WINDOW);
        if (channel->isClosed()) break;
        std::optional<std::size_t> n;
        // Read straight into the buffer the subsystem takes the bytes from.
        data.clear();
        try {
            n = platform::readStdin(std::span<char>(reinterpret_cast<char*>(data.array().data()), data.capacity()),
                                    STDIN_POLL_MILLIS);
        } catch (const platform::IOException& e) {
            // Clients may hand us one end of a socket pair, which a peer that died with data
            // unread resets: the input has ended all the same.
            Log::debug("Input failed: {}", e.what());
            n = 0;
        }
        if (!n) continue;
        if (*n == 0) {
            channel->remoteEOF();
            break;
        }
        data.limit(*n);
        channel->delivered(*n);
        try {
            subsystem->processMessage(data);
        } catch (const platform::IOException& e) {
            Log::debug("Input dropped: {}", e.what());  // the channel closed meanwhile
            break;
        }
    }
    channel->awaitClosed();
    // The subsystem cleans up on its incoming queue once the channel closed, possibly while a
    // request is still running there; free() is left until that queue has worked through both,
    // so it never closes a file under a running request.
    auto barrier = std::make_shared<QueueBarrier>(connection);
    connection->addTask(common::ssh::Subsystem::incomingQueue(), barrier);
    barrier->waitForever();
    subsystem->free();
    if (events) common::events::EventServiceImplementation::getInstance().removeListener(events);
    common::ssh::ProtocolContext::shutdownExecutorService();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(argc, argv);
    if (!options) return 2;
    try {
        return serve(*options);
    } catch (const std::exception& e) {
        std::string text = common::logger::exceptionText(e, "\n");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        platform::writeStderr("sftp-stdio-server: " + text + "\n");
        return 1;
    }
}
