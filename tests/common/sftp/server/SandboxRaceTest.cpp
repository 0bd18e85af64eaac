// A directory inside the sandbox swapped for a link to the outside, over and over, while a client
// works under it: however the swaps fall between the server's checks and its calls, no request
// reads, creates, changes or removes anything outside the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "ServerTestSupport.h"
#include "common/sftp/PosixPermissions.h"
#include "support/TempDir.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;

// At least this many swaps, and this many rounds of requests while they go on.
constexpr int FLIPS = 10000;
constexpr int MINIMUM_ROUNDS = 200;
constexpr std::string_view SECRET = "outside secret";

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Everything under a directory: relative path → type, mode, size, content or link text, mtime.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto status = fs::symlink_status(entry.path());
        std::string text = std::to_string(static_cast<int>(status.type())) + " " +
                           std::to_string(static_cast<unsigned>(status.permissions()));
        if (fs::is_symlink(status)) {
            text += " -> " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(entry.path(), std::ios::binary);
            text += " " + std::string(std::istreambuf_iterator<char>(in), {});
            text += " @" + std::to_string(fs::last_write_time(entry.path()).time_since_epoch().count());
        }
        out[fs::relative(entry.path(), root).string()] = text;
    }
    return out;
}

// Both the outside file's name and its content carry the word.
bool mentionsSecret(const Bytes& reply) {
    constexpr std::string_view word = "secret";
    return std::search(reply.begin(), reply.end(), word.begin(), word.end()) != reply.end();
}

TEST(SandboxRaceTest, ASwappedInLinkNeverCarriesARequestOutside) {
    test_support::TempDir outsideDir("sftp-race-outside");
    const fs::path outside = fs::canonical(outsideDir.path());
    writeFile(outside / "secret", SECRET);
    fs::create_directory(outside / "sub");
    writeFile(outside / "sub" / "secret2", SECRET);
    const auto before = snapshot(outside);

    ServerHarness h;
    const std::string canonicalRoot = fs::canonical(h.root()).string();
    const fs::path d = h.root() / "d";
    const fs::path saved = h.root() / "d.saved";
    fs::create_directory(d);
    writeFile(d / "inside", "inside");

    // d is a real directory, then a link to the outside, then the directory again.
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
        std::error_code ec;
        while (!stop) {
            fs::rename(d, saved, ec);
            fs::create_directory_symlink(outside, d, ec);
            std::this_thread::yield();
            fs::remove(d, ec);
            fs::rename(saved, d, ec);
            ++flips;
        }
    });

    Requests& r = h.requests();
    int rounds = 0;
    int leaks = 0;
    std::string firstLeak;
    auto check = [&](const Bytes& request, const char* what) {
        for (const Bytes& reply : h.send(request)) {
            bool leaked = false;
            if (replyType(reply) == fxp::DATA || replyType(reply) == fxp::NAME) leaked = mentionsSecret(reply);
            if (leaked && ++leaks == 1) firstLeak = what;
        }
    };
    while (flips < FLIPS || rounds < MINIMUM_ROUNDS) {
        ++rounds;
        // Reading: attributes, content, listings of what lies outside.
        Bytes attrs = h.sendOne(r.stat(h.nextId(), "d/secret"));
        if (replyType(attrs) == fxp::ATTRS && ++leaks == 1) firstLeak = "STAT";
        Bytes lattrs = h.sendOne(r.lstat(h.nextId(), "d/sub"));
        if (replyType(lattrs) == fxp::ATTRS && ++leaks == 1) firstLeak = "LSTAT";
        Bytes opened = h.sendOne(r.open(h.nextId(), "d/secret", 0x01));
        if (replyType(opened) == fxp::HANDLE) {
            Bytes handle = parseHandle(opened).handle;
            check(r.read(h.nextId(), handle, 0, 100), "READ");
            h.sendOne(r.close(h.nextId(), handle));
            if (++leaks == 1) firstLeak = "OPEN";
        }
        Bytes dir = h.sendOne(r.opendir(h.nextId(), "d"));
        if (replyType(dir) == fxp::HANDLE) {
            Bytes handle = parseHandle(dir).handle;
            check(r.readdir(h.nextId(), handle), "READDIR");
            h.sendOne(r.close(h.nextId(), handle));
        }
        // A name not there (d being the directory) is answered by its text inside the root; an
        // answer anywhere else is a way out.
        Bytes real = h.sendOne(r.realpath(h.nextId(), "d/secret"));
        if (replyType(real) == fxp::NAME) {
            const Name name = parseName(real, h.version());
            if ((name.entries.size() != 1 || name.entries[0].name != canonicalRoot + "/d/secret") && ++leaks == 1)
                firstLeak = "REALPATH";
        }
        check(r.readlink(h.nextId(), "d/secret"), "READLINK");
        // Changing: creating, writing, removing, renaming, linking under d/.
        Bytes created = h.sendOne(r.open(h.nextId(), "d/created", 0x02 | 0x08));
        if (replyType(created) == fxp::HANDLE) {
            Bytes handle = parseHandle(created).handle;
            h.sendOne(r.write(h.nextId(), handle, 0, bytesOf("written")));
            h.sendOne(r.close(h.nextId(), handle));
            h.sendOne(r.remove(h.nextId(), "d/created"));
        }
        h.sendOne(r.open(h.nextId(), "d/secret", 0x02 | 0x10));
        h.sendOne(
            r.setstat(h.nextId(), "d/secret",
                      SftpFileAttributesBuilder()
                          .asVersion(3)
                          .withPermissions(
                              common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0777).build())
                          .build()));
        h.sendOne(r.remove(h.nextId(), "d/secret"));
        h.sendOne(r.rename(h.nextId(), "d/secret", "stolen"));
        h.sendOne(r.rename(h.nextId(), "d/sub", "d/sub2"));
        h.sendOne(r.rmdir(h.nextId(), "d/sub"));
        h.sendOne(r.mkdir(h.nextId(), "d/newdir"));
        h.sendOne(r.rmdir(h.nextId(), "d/newdir"));
        h.sendOne(r.symlink(h.nextId(), "inside", "d/newlink"));
        h.sendOne(r.remove(h.nextId(), "d/newlink"));
    }
    stop = true;
    flipper.join();

    EXPECT_EQ(leaks, 0) << "first leak through " << firstLeak;
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.root() / "stolen")));
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(h.channel().getState(), common::ssh::Channel::State::OPEN);
}

}  // namespace
}  // namespace common::sftp::server::test
