// The public-key subsystem over a recording channel: requests in both layouts, the statuses each
// provider failure becomes, the requests that end the session unanswered, the key-management
// grant, and that a removed key stops authorising on connections that already accepted it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "common/policy/AuthenticationPolicy.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/Channel.h"
#include "common/ssh/ChannelEventListener.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/Subsystem.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "server/AbstractPublicKeyAuthenticationProvider.h"
#include "server/AuthorizedKeysFileProvider.h"
#include "server/DefaultAuthenticationMechanismFactory.h"
#include "server/KeyNotFoundException.h"
#include "server/PublicKeyAuthentication.h"
#include "server/PublicKeyManagementPolicy.h"
#include "server/PublicKeySubsystem.h"
#include "server/SecurityException.h"
#include "server/ServerKeysSupport.h"

namespace server::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::ssh::components::SshPublicKey;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

constexpr auto WAIT = std::chrono::seconds(10);

// A server connection whose tasks run on real queues, as the subsystem's do in a server.
class QueuedConnection : public brenlow::ssh::Connection {
public:
    QueuedConnection(brenlow::ssh::SshContext& context, std::shared_ptr<brenlow::ssh::SshTransport> transport)
        : brenlow::ssh::Connection(context, std::move(transport)), support_(context) {}
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        support_.addTask(queueId, std::move(task));
    }

private:
    class Support : public common::ssh::ExecutorOperationSupport {
    public:
        explicit Support(common::ssh::ProtocolContext& context)
            : ExecutorOperationSupport("publickey-test"), context_(context) {}
        common::ssh::ProtocolContext& getContext() override { return context_; }

    private:
        common::ssh::ProtocolContext& context_;
    };
    Support support_;
};

// A session channel that keeps the messages the subsystem sends and whether it was closed.
class RecordingChannel : public common::ssh::Channel {
public:
    explicit RecordingChannel(std::shared_ptr<common::ssh::Connection> connection)
        : connection_(std::move(connection)) {}

    State getState() const override {
        std::lock_guard lock(mutex_);
        return closed_ ? State::CLOSED : State::OPEN;
    }
    std::shared_ptr<common::ssh::Connection> getConnection() const override { return connection_; }
    bool isRemoteEOF() const override { return false; }
    void addEventListener(std::shared_ptr<common::ssh::ChannelEventListener> listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }
    void close(bool) override {
        std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            listeners = listeners_;
            changed_.notify_all();
        }
        for (auto& listener : listeners)
            listener->onChannelClose(*this);
    }
    void consumeWindowSpace(std::uint32_t) override {}
    void sendChannelDataAndBlock(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        if (closed_) throw platform::IOException("The channel is closed");
        ByteArrayReader reader(data);
        const std::uint32_t length = reader.readInt();
        EXPECT_EQ(length + 4, data.size()) << "one message per send";
        messages_.emplace_back(data.begin() + 4, data.end());
        changed_.notify_all();
    }
    void sendChannelRequest(const std::string&, bool, const std::optional<std::vector<std::uint8_t>>&) override {}

    std::vector<Bytes> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    const std::shared_ptr<common::ssh::Connection> connection_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::vector<Bytes> messages_;
    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners_;
};

// What a provider does when asked to add, remove or list.
enum class Act { WORKS, UNSUPPORTED, REFUSES, BAD_KEY, NO_STORE, NO_KEY, FAILS };

void act(Act a) {
    switch (a) {
        case Act::WORKS:
            return;
        case Act::UNSUPPORTED:
            throw platform::UnsupportedOperationException("not here");
        case Act::REFUSES:
            throw SecurityException("not you");
        case Act::BAD_KEY:
            throw platform::IllegalArgumentException("not that key");
        case Act::NO_STORE:
            throw platform::FileNotFoundException("no store");
        case Act::NO_KEY:
            throw KeyNotFoundException("no such key");
        case Act::FAILS:
            throw platform::IOException("Disk on fire");
    }
}

// Holds keys in memory and acts as told; counts every question.
class ScriptedProvider : public AbstractPublicKeyAuthenticationProvider {
public:
    explicit ScriptedProvider(Act add = Act::WORKS, Act remove = Act::WORKS, Act list = Act::WORKS)
        : add_(add), remove_(remove), list_(list) {}

    bool isAuthorizedKey(const SshPublicKey& key, std::string_view, brenlow::ssh::Connection&) override {
        std::lock_guard lock(mutex_);
        for (const auto& [held, comment] : keys_)
            if (held->equals(key)) return true;
        return false;
    }
    std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> getKeys(std::string_view username,
                                                                              brenlow::ssh::Connection&) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        users_.emplace_back(username);
        act(list_);
        std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> files;
        for (const auto& [key, comment] : keys_)
            files.push_back(common::publickey::SshPublicKeyFileFactory::create(*key, comment));
        return files;
    }
    void add(const SshPublicKey& key, std::string_view comment, std::string_view username,
             brenlow::ssh::Connection&) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        users_.emplace_back(username);
        act(add_);
        keys_.emplace_back(common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(key.getEncoded()),
                           std::string(comment));
    }
    void remove(const SshPublicKey& key, std::string_view username, brenlow::ssh::Connection&) override {
        std::lock_guard lock(mutex_);
        ++calls_;
        users_.emplace_back(username);
        act(remove_);
        std::erase_if(keys_, [&](const auto& held) { return held.first->equals(key); });
    }

    void hold(std::shared_ptr<SshPublicKey> key, std::string comment) {
        std::lock_guard lock(mutex_);
        keys_.emplace_back(std::move(key), std::move(comment));
    }
    std::vector<std::string> comments() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& held : keys_)
            out.push_back(held.second);
        return out;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> users() const {
        std::lock_guard lock(mutex_);
        return users_;
    }

private:
    const Act add_, remove_, list_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::shared_ptr<SshPublicKey>, std::string>> keys_;
    int calls_ = 0;
    std::vector<std::string> users_;
};

// ---- Requests and replies.

Bytes frame(const ByteArrayWriter& message) {
    ByteArrayWriter framed;
    framed.writeInt(static_cast<std::int64_t>(message.size()));
    framed.write(message.data());
    return framed.toByteArray();
}

Bytes version(std::uint32_t number) {
    ByteArrayWriter w;
    w.writeString("version");
    w.writeInt(number);
    return frame(w);
}

// An own-layout add under the request name given.
Bytes addNamed(const std::string& requestName, const std::string& comment, const std::string& algorithm,
               const Bytes& blob) {
    ByteArrayWriter w;
    w.writeString(requestName);
    w.writeString(comment);
    w.writeString(algorithm);
    w.writeBinaryString(blob);
    return frame(w);
}

Bytes add(const std::string& comment, const std::string& algorithm, const Bytes& blob) {
    return addNamed("add", comment, algorithm, blob);
}

struct Attribute {
    std::string name;
    std::string value;
    bool critical;
};

Bytes addRfc(const std::string& algorithm, const Bytes& blob, bool overwrite,
             const std::vector<Attribute>& attributes) {
    ByteArrayWriter w;
    w.writeString("add");
    w.writeString(algorithm);
    w.writeBinaryString(blob);
    w.writeBoolean(overwrite);
    w.writeInt(static_cast<std::int64_t>(attributes.size()));
    for (const auto& a : attributes) {
        w.writeString(a.name);
        w.writeString(a.value);
        w.writeBoolean(a.critical);
    }
    return frame(w);
}

Bytes remove(const std::string& algorithm, const Bytes& blob) {
    ByteArrayWriter w;
    w.writeString("remove");
    w.writeString(algorithm);
    w.writeBinaryString(blob);
    return frame(w);
}

Bytes named(const std::string& name) {
    ByteArrayWriter w;
    w.writeString(name);
    return frame(w);
}

struct Status {
    std::uint32_t code;
    std::string description;
    std::optional<std::string> language;  // RFC 4819 only
};

// A status of either layout; fails the test on anything else or on bytes left over.
Status parseStatus(const Bytes& message, bool rfc) {
    ByteArrayReader r(message);
    EXPECT_EQ(r.readString(), "status");
    Status s{r.readInt(), r.readString(), std::nullopt};
    if (rfc) s.language = r.readString();
    EXPECT_EQ(r.available(), 0u) << "bytes after the status";
    return s;
}

class Keys {
public:
    static Keys& get() {
        static Keys keys;
        return keys;
    }
    std::shared_ptr<SshPublicKey> key(const std::string& name) const { return loadPublicKey(keygen_, name + ".pub"); }
    Bytes blob(const std::string& name) const { return key(name)->getEncoded(); }
    std::string line(const std::string& name) const {
        std::string text = keygen_.text(name + ".pub");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    const SshKeygen& keygen() const { return keygen_; }

private:
    Keys() {
        for (const char* name : {"a", "b", "c"})
            keygen_.generate(name, "ed25519");
        keygen_.generate("r", "rsa -b 2048");
    }
    SshKeygen keygen_;
};

// Managers are registered process-wide under their names.
std::string uniqueManagerName() {
    static std::atomic<int> count{0};
    return "publickey-test-" + std::to_string(++count);
}

// One subsystem on one channel of a connection authenticated as "alice", whose context grants
// key management to everyone unless a test says otherwise.
class SubsystemHarness {
public:
    explicit SubsystemHarness(std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> providers = {},
                              std::shared_ptr<brenlow::ssh::test::TestSshContext> context = nullptr)
        : manager_(uniqueManagerName()),
          context_(context ? std::move(context) : std::make_shared<brenlow::ssh::test::TestSshContext>()),
          transport_(std::make_shared<brenlow::ssh::test::FakeSshTransport>(*context_)),
          connection_(std::make_shared<QueuedConnection>(*context_, transport_)),
          channel_(std::make_shared<RecordingChannel>(connection_)),
          subsystem_(std::make_shared<PublicKeySubsystem>()) {
        connection_->setUsername("alice");
        context_->setConnectionManager(&manager_);
        if (!context) {
            auto factory = std::make_shared<DefaultAuthenticationMechanismFactory>();
            for (auto& provider : providers)
                factory->addPublicKeyAuthenticationProvider(provider);
            context_->setPolicy(factory);
            grant().grantToEveryone();
        }
        subsystem_->init(channel_, *context_);
    }
    ~SubsystemHarness() {
        channel_->close(false);
        drain();
    }

    PublicKeyManagementPolicy& grant() { return *context_->getPolicy<PublicKeyManagementPolicy>(); }

    // Feeds the bytes as channel data and returns the messages sent in answer.
    std::vector<Bytes> send(const Bytes& bytes) {
        const std::size_t before = channel_->messages().size();
        common::util::ByteBuffer data(bytes.size());
        data.put(bytes);
        data.flip();
        subsystem_->processMessage(data);
        drain();
        auto all = channel_->messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    Status sendForStatus(const Bytes& bytes) {
        auto replies = send(bytes);
        EXPECT_EQ(replies.size(), 1u) << "expected one status";
        return replies.empty() ? Status{99, "no reply", std::nullopt} : parseStatus(replies.back(), rfc());
    }
    // Version 2: RFC 4819 from now on.
    void speakRfc4819() {
        auto replies = send(version(2));
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_TRUE(rfc());
    }
    bool rfc() const { return subsystem_->isRfc4819(); }

    // Waits until the subsystem's queue has run what was queued before.
    void drain() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        connection_->addTask(common::ssh::Subsystem::incomingQueue(),
                             std::make_shared<common::ssh::LambdaTask>(connection_, [done] { done->set_value(); }));
        ASSERT_EQ(future.wait_for(WAIT), std::future_status::ready) << "the subsystem's queue did not drain";
    }

    RecordingChannel& channel() { return *channel_; }
    brenlow::ssh::Connection& connection() { return *connection_; }
    brenlow::ssh::test::TestSshContext& context() { return *context_; }
    const std::shared_ptr<QueuedConnection>& sharedConnection() { return connection_; }

private:
    brenlow::ssh::ConnectionManager manager_;  // outlives the context's use of it
    std::shared_ptr<brenlow::ssh::test::TestSshContext> context_;
    std::shared_ptr<brenlow::ssh::test::FakeSshTransport> transport_;
    std::shared_ptr<QueuedConnection> connection_;
    std::shared_ptr<RecordingChannel> channel_;
    std::shared_ptr<PublicKeySubsystem> subsystem_;
};

// ---- Statuses of this server's own layout.

enum class Request { ADD, REMOVE, LIST, REMOVE_UNDECODABLE };

struct StatusCase {
    const char* name;
    Request request;
    std::vector<Act> providers;  // each provider acts so for the request
    std::uint32_t code;
    const char* description;
    int answeringProvider;  // the provider that now holds the change, or -1
};

class OwnLayoutStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(OwnLayoutStatusTest, AnswersWithTheStatusOfTheProvidersOutcome) {
    const auto& c = GetParam();
    std::vector<std::shared_ptr<ScriptedProvider>> scripted;
    std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> providers;
    for (Act a : c.providers) {
        scripted.push_back(std::make_shared<ScriptedProvider>(a, a, a));
        scripted.back()->hold(Keys::get().key("a"), "a-comment");
        providers.push_back(scripted.back());
    }
    SubsystemHarness harness(providers);
    const Bytes blob = Keys::get().blob(c.request == Request::ADD ? "b" : "a");
    Bytes undecodable = blob;
    undecodable.resize(undecodable.size() - 8);

    std::vector<Bytes> replies;
    switch (c.request) {
        case Request::ADD:
            replies = harness.send(add("b-comment", "ssh-ed25519", blob));
            break;
        case Request::REMOVE:
            replies = harness.send(remove("ssh-ed25519", blob));
            break;
        case Request::REMOVE_UNDECODABLE:
            replies = harness.send(remove("ssh-ed25519", undecodable));
            break;
        case Request::LIST:
            replies = harness.send(named("list"));
            break;
    }
    // A list that succeeds sends its one key first; every request ends with exactly one status.
    const std::size_t entries = c.request == Request::LIST && c.code == 0 ? 1 : 0;
    ASSERT_EQ(replies.size(), entries + 1);
    const Status status = parseStatus(replies.back(), false);
    EXPECT_EQ(status.code, c.code);
    if (*c.description) {
        EXPECT_EQ(status.description, c.description);
    }
    EXPECT_FALSE(status.description.empty());
    EXPECT_FALSE(harness.channel().isClosed()) << "a provider failure leaves the session open";

    if (c.answeringProvider >= 0) {
        const auto comments = scripted[static_cast<std::size_t>(c.answeringProvider)]->comments();
        if (c.request == Request::ADD) {
            EXPECT_EQ(comments, (std::vector<std::string>{"a-comment", "b-comment"}));
        }
        if (c.request == Request::REMOVE) {
            EXPECT_TRUE(comments.empty());
        }
        // Providers after the one that answered are not asked.
        for (std::size_t i = static_cast<std::size_t>(c.answeringProvider) + 1; i < scripted.size(); ++i)
            EXPECT_EQ(scripted[i]->calls(), 0) << "provider " << i;
    }
    // Every provider is asked about the user the connection authenticated as.
    for (const auto& provider : scripted)
        for (const auto& user : provider->users())
            EXPECT_EQ(user, "alice");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, OwnLayoutStatusTest,
    ::testing::Values(
        StatusCase{"AddCreated", Request::ADD, {Act::UNSUPPORTED, Act::WORKS, Act::WORKS}, 0, "Public key created.", 1},
        StatusCase{
            "AddAllUnsupported", Request::ADD, {Act::UNSUPPORTED, Act::UNSUPPORTED}, 3, "Add not supported.", -1},
        StatusCase{"AddNoProviders", Request::ADD, {}, 3, "Add not supported.", -1},
        StatusCase{"AddKeyRefused", Request::ADD, {Act::BAD_KEY}, 5, "Key not supported.", -1},
        StatusCase{"AddCallerRefused", Request::ADD, {Act::REFUSES}, 1, "Access denied.", -1},
        StatusCase{"AddFails", Request::ADD, {Act::FAILS}, 6, "Disk on fire", -1},
        StatusCase{"RemoveRemoved", Request::REMOVE, {Act::UNSUPPORTED, Act::WORKS}, 0, "Public key removed.", 1},
        StatusCase{"RemoveAllUnsupported", Request::REMOVE, {Act::UNSUPPORTED}, 3, "Remove not supported.", -1},
        StatusCase{"RemoveStoreMissing", Request::REMOVE, {Act::NO_STORE}, 4, "Remove not supported.", -1},
        StatusCase{"RemoveKeyNotHeld", Request::REMOVE, {Act::NO_KEY, Act::UNSUPPORTED}, 4, "Key not found.", -1},
        StatusCase{"RemoveKeyInSecondStore", Request::REMOVE, {Act::NO_KEY, Act::WORKS}, 0, "Public key removed.", 1},
        StatusCase{"RemoveCallerRefused", Request::REMOVE, {Act::REFUSES}, 1, "Access denied.", -1},
        StatusCase{"RemoveFails", Request::REMOVE, {Act::FAILS}, 6, "Disk on fire", -1},
        StatusCase{"RemoveUndecodableKey", Request::REMOVE_UNDECODABLE, {Act::WORKS}, 6, "", -1},
        StatusCase{"ListOk", Request::LIST, {Act::UNSUPPORTED, Act::WORKS, Act::WORKS}, 0, "OK", 1},
        StatusCase{"ListAllUnsupported", Request::LIST, {Act::UNSUPPORTED}, 3, "list not supported.", -1},
        StatusCase{"ListRefusedSendsOnlyTheStatus", Request::LIST, {Act::REFUSES}, 1, "Access denied.", -1},
        StatusCase{"ListFails", Request::LIST, {Act::FAILS}, 6, "Disk on fire", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Version and listing.

TEST(PublicKeySubsystemTest, VersionOneOrLessGetsTheBannerAndOneAndTwoOrMoreGetsRfc4819) {
    struct Case {
        std::uint32_t client;
        bool rfc;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}, Case{0xffffffffu, true}}) {
        SCOPED_TRACE(c.client);
        SubsystemHarness harness;
        auto replies = harness.send(version(c.client));
        ASSERT_EQ(replies.size(), 1u);
        ByteArrayReader r(replies[0]);
        EXPECT_EQ(r.readString(), c.rfc ? "version" : "");
        EXPECT_EQ(r.readInt(), c.rfc ? 2u : 1u);
        EXPECT_EQ(r.available(), 0u);
        EXPECT_EQ(harness.rfc(), c.rfc);
    }

    // With a banner set, the own layout's version reply carries it.
    SubsystemHarness harness;
    auto policy = std::make_shared<common::policy::AuthenticationPolicy>();
    policy->setBannerMessage("Welcome");
    harness.context().setPolicy(policy);
    auto replies = harness.send(version(1));
    ASSERT_EQ(replies.size(), 1u);
    ByteArrayReader r(replies[0]);
    EXPECT_EQ(r.readString(), "Welcome");
}

TEST(PublicKeySubsystemTest, ListSendsEveryKeyThenOneOkAndNeedsNoVersionFirst) {
    auto provider = std::make_shared<ScriptedProvider>();
    for (const char* name : {"a", "b", "r"})
        provider->hold(Keys::get().key(name), std::string(name) + "@host");
    SubsystemHarness harness({provider});

    auto replies = harness.send(named("list"));
    ASSERT_EQ(replies.size(), 4u);
    const char* names[] = {"a", "b", "r"};
    for (std::size_t i = 0; i < 3; ++i) {
        ByteArrayReader r(replies[i]);
        EXPECT_EQ(r.readString(), std::string(names[i]) + "@host");
        EXPECT_EQ(r.readString(), "") << "no options";
        const Bytes text = r.readBinaryString();
        EXPECT_EQ(r.available(), 0u);
        // The formatted key is the key's whole text form.
        auto file = common::publickey::SshPublicKeyFileFactory::parse(text);
        EXPECT_TRUE(file->toPublicKey()->equals(*Keys::get().key(names[i])));
    }
    const Status ok = parseStatus(replies[3], false);
    EXPECT_EQ(ok.code, 0u);
    EXPECT_EQ(ok.description, "OK");
}

// ---- Requests that end the session.

TEST(PublicKeySubsystemTest, MalformedRequestsCloseTheChannelWithoutAStatus) {
    const Bytes blob = Keys::get().blob("a");
    Bytes undecodable = blob;
    undecodable.resize(undecodable.size() - 8);
    ByteArrayWriter truncatedAdd;
    truncatedAdd.writeString("add");
    truncatedAdd.writeString("comment only");
    ByteArrayWriter truncatedVersion;
    truncatedVersion.writeString("version");

    struct Case {
        const char* name;
        Bytes request;
    };
    for (const auto& c :
         {Case{"List", named("List")}, Case{"ADD", addNamed("ADD", "c", "ssh-ed25519", blob)},
          Case{"unknown", named("listattributes")}, Case{"undecodable add", add("c", "ssh-ed25519", undecodable)},
          Case{"add of the wrong algorithm", add("c", "ecdsa-sha2-nistp256", blob)},
          Case{"truncated add", frame(truncatedAdd)}, Case{"truncated version", frame(truncatedVersion)}}) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<ScriptedProvider>();
        SubsystemHarness harness({provider});
        EXPECT_TRUE(harness.send(c.request).empty());
        EXPECT_TRUE(harness.channel().isClosed());
        EXPECT_EQ(provider->calls(), 0);
    }
}

// ---- The grant.

TEST(PublicKeySubsystemTest, WithoutTheGrantKeyManagementIsDeniedAndNoProviderAsked) {
    const Bytes blob = Keys::get().blob("a");
    auto provider = std::make_shared<ScriptedProvider>();
    provider->hold(Keys::get().key("a"), "a");

    for (const char* grant : {"none", "bob only", "rfc none"}) {
        SCOPED_TRACE(grant);
        SubsystemHarness harness({provider});
        if (std::string(grant) == "bob only")
            harness.grant().grantToUsers({"bob"});
        else
            harness.grant().grantToNobody();
        if (std::string(grant) == "rfc none") harness.speakRfc4819();
        const bool rfc = harness.rfc();

        for (const auto& request : {rfc ? addRfc("ssh-ed25519", blob, true, {}) : add("c", "ssh-ed25519", blob),
                                    remove("ssh-ed25519", blob), named("list")}) {
            const Status status = harness.sendForStatus(request);
            EXPECT_EQ(status.code, 1u);
            EXPECT_EQ(status.description, "Access denied.");
        }
        // The version is answered whatever the grant.
        EXPECT_EQ(harness.send(version(1)).size(), 1u);
        EXPECT_FALSE(harness.channel().isClosed());
    }
    EXPECT_EQ(provider->calls(), 0);
    EXPECT_EQ(provider->comments().size(), 1u);
}

TEST(PublicKeySubsystemTest, AConnectionThatHasNotAuthenticatedIsNeverGranted) {
    auto provider = std::make_shared<ScriptedProvider>();
    SubsystemHarness harness({provider});
    harness.connection().setUsername(std::nullopt);
    EXPECT_EQ(harness.sendForStatus(named("list")).code, 1u);
    EXPECT_EQ(provider->calls(), 0);
}

// ---- RFC 4819.

TEST(PublicKeySubsystemTest, Rfc4819AddTakesTheCommentAttributeAndHonoursOverwriteAndCriticalAttributes) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->hold(Keys::get().key("a"), "a-comment");
    SubsystemHarness harness({provider});
    harness.speakRfc4819();
    const Bytes a = Keys::get().blob("a");
    const Bytes b = Keys::get().blob("b");
    Bytes undecodable = b;
    undecodable.resize(undecodable.size() - 8);

    struct Case {
        const char* name;
        Bytes request;
        std::uint32_t code;
        std::vector<std::string> comments;  // the provider's keys afterwards
    };
    const std::vector<Case> cases{
        {"present, no overwrite",
         addRfc("ssh-ed25519", a, false, {}),
         PublicKeySubsystem::SSH_PUBLICKEY_KEY_ALREADY_PRESENT,
         {"a-comment"}},
        {"unknown critical attribute",
         addRfc("ssh-ed25519", b, true, {{"command-override", "ls", true}}),
         PublicKeySubsystem::SSH_PUBLICKEY_ATTRIBUTE_NOT_SUPPORTED,
         {"a-comment"}},
        {"undecodable key",
         addRfc("ssh-ed25519", undecodable, true, {}),
         PublicKeySubsystem::SSH_PUBLICKEY_KEY_NOT_SUPPORTED,
         {"a-comment"}},
        {"new key with comment and an optional attribute",
         addRfc("ssh-ed25519", b, false, {{"x-note", "ignored", false}, {"comment", "b-comment", true}}),
         0,
         {"a-comment", "b-comment"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status status = harness.sendForStatus(c.request);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.language, std::string());
        EXPECT_EQ(provider->comments(), c.comments);
    }
    EXPECT_FALSE(harness.channel().isClosed());
}

TEST(PublicKeySubsystemTest, Rfc4819ListsPublickeyResponsesAndUsesItsOwnCodes) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->hold(Keys::get().key("a"), "a-comment");
    provider->hold(Keys::get().key("r"), "");
    auto refusing = std::make_shared<ScriptedProvider>(Act::UNSUPPORTED, Act::NO_KEY, Act::WORKS);
    SubsystemHarness harness({refusing, provider});
    harness.speakRfc4819();

    // Only the first provider that lists answers: here the empty one.
    auto replies = harness.send(named("list"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(parseStatus(replies[0], true).code, 0u);

    SubsystemHarness rfc({provider});
    rfc.speakRfc4819();
    replies = rfc.send(named("list"));
    ASSERT_EQ(replies.size(), 3u);
    {
        ByteArrayReader r(replies[0]);
        EXPECT_EQ(r.readString(), "publickey");
        EXPECT_EQ(r.readString(), "ssh-ed25519");
        EXPECT_EQ(r.readBinaryString(), Keys::get().blob("a"));
        ASSERT_EQ(r.readInt(), 1u);
        EXPECT_EQ(r.readString(), "comment");
        EXPECT_EQ(r.readString(), "a-comment");
        EXPECT_EQ(r.available(), 0u);
    }
    {
        ByteArrayReader r(replies[1]);
        EXPECT_EQ(r.readString(), "publickey");
        EXPECT_EQ(r.readString(), "ssh-rsa") << "the blob's own type, not a signature scheme";
        EXPECT_EQ(r.readBinaryString(), Keys::get().blob("r"));
        EXPECT_EQ(r.readInt(), 0u) << "no comment, no attribute";
    }
    const Status ok = parseStatus(replies[2], true);
    EXPECT_EQ(ok.code, 0u);
    EXPECT_EQ(ok.language, std::string());

    // The attributes kept: the comment, not compulsory.
    replies = rfc.send(named("listattributes"));
    ASSERT_EQ(replies.size(), 2u);
    ByteArrayReader attribute(replies[0]);
    EXPECT_EQ(attribute.readString(), "attribute");
    EXPECT_EQ(attribute.readString(), "comment");
    EXPECT_EQ(attribute.readBoolean(), false);

    // A request it does not know is answered, not fatal.
    EXPECT_EQ(rfc.sendForStatus(named("command")).code, PublicKeySubsystem::SSH_PUBLICKEY_REQUEST_NOT_SUPPORTED);

    // The RFC's codes where this server's own layout has others.
    SubsystemHarness notHeld({refusing});
    notHeld.speakRfc4819();
    EXPECT_EQ(notHeld.sendForStatus(remove("ssh-ed25519", Keys::get().blob("c"))).code,
              PublicKeySubsystem::SSH_PUBLICKEY_KEY_NOT_FOUND);
    SubsystemHarness failing({std::make_shared<ScriptedProvider>(Act::FAILS, Act::NO_STORE, Act::FAILS)});
    failing.speakRfc4819();
    const Status failure = failing.sendForStatus(addRfc("ssh-ed25519", Keys::get().blob("c"), true, {}));
    EXPECT_EQ(failure.code, PublicKeySubsystem::SSH_PUBLICKEY_GENERAL_FAILURE);
    EXPECT_EQ(failure.description, "Disk on fire");
    EXPECT_EQ(failing.sendForStatus(remove("ssh-ed25519", Keys::get().blob("c"))).code,
              PublicKeySubsystem::SSH_PUBLICKEY_KEY_NOT_FOUND);
    SubsystemHarness none;
    none.speakRfc4819();
    EXPECT_EQ(none.sendForStatus(addRfc("ssh-ed25519", Keys::get().blob("c"), true, {})).code,
              PublicKeySubsystem::SSH_PUBLICKEY_REQUEST_NOT_SUPPORTED);
    EXPECT_FALSE(rfc.channel().isClosed());
}

// ---- A removed key stops authorising.

TEST(PublicKeySubsystemTest, ARemovedKeyStopsAuthorisingOnConnectionsThatAlreadyAcceptedIt) {
    test_support::TempDir dir("tolvane-publickey-subsystem");
    const auto path = dir / "authorized_keys";
    platform::writeFileAtomically(path, Keys::get().line("a") + "\n" + Keys::get().line("b") + "\n", false);
    auto provider = std::make_shared<AuthorizedKeysFileProvider>(path, "alice");
    SubsystemHarness harness({provider});
    const Bytes a = Keys::get().blob("a");

    // Another connection has accepted the key already, and remembers it.
    brenlow::ssh::test::TestSshContext otherContext;
    auto otherTransport = std::make_shared<brenlow::ssh::test::FakeSshTransport>(otherContext);
    auto otherConnection = std::make_shared<brenlow::ssh::Connection>(otherContext, otherTransport);
    PublicKeyAuthentication existing(nullptr, nullptr, otherConnection, {provider});
    ASSERT_NE(existing.lookupAuthorizedKey("ssh-ed25519", a, "alice"), nullptr);
    PublicKeyAuthentication same(nullptr, nullptr, harness.sharedConnection(), {provider});
    ASSERT_NE(same.lookupAuthorizedKey("ssh-ed25519", a, "alice"), nullptr);

    EXPECT_EQ(harness.sendForStatus(remove("ssh-ed25519", a)).code, 0u);
    EXPECT_EQ(existing.lookupAuthorizedKey("ssh-ed25519", a, "alice"), nullptr);
    EXPECT_EQ(same.lookupAuthorizedKey("ssh-ed25519", a, "alice"), nullptr);
    // The key that stays still logs in.
    EXPECT_NE(existing.lookupAuthorizedKey("ssh-ed25519", Keys::get().blob("b"), "alice"), nullptr);

    // Listing, adding back and listing again go through the file.
    auto replies = harness.send(named("list"));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(harness.sendForStatus(add("back again", "ssh-ed25519", a)).code, 0u);
    EXPECT_NE(existing.lookupAuthorizedKey("ssh-ed25519", a, "alice"), nullptr);
    EXPECT_EQ(harness.send(named("list")).size(), 3u);
}

}  // namespace
}  // namespace server::test
