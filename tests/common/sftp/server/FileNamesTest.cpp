// File names that are not valid UTF-8 travel as the bytes they are, both ways: listed as they
// are on disk, and the same bytes sent back name the same file; an upload under such a name is
// stored under exactly that name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ServerTestSupport.h"
#include "common/sftp/SftpStatusException.h"
#include "common/util/ByteArrayWriter.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;

// A request of `type` whose only field after the id is `name`, its bytes unchanged.
Bytes withRawName(std::uint8_t type, std::uint32_t id, const std::string& name, const Bytes& rest = {}) {
    common::util::ByteArrayWriter w(64);
    w.writeBinaryString(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    w.write(rest);
    Bytes body{type, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
               static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    body.insert(body.end(), w.data().begin(), w.data().end());
    return frame(body);
}

class FileNamesTest : public ::testing::TestWithParam<int> {};

TEST_P(FileNamesTest, NamesThatAreNotUtf8AreKeptByteForByte) {
    ServerHarness h(HarnessOptions{.clientVersion = static_cast<std::uint32_t>(GetParam()),
                                   .configure = [](auto& b) { b.withSftpVersion(6); }});
    const std::string latin1 = "caf\xe9";  // "café" in ISO-8859-1
    const std::string stray = "x\xff\xfey";
    fs::create_directory(h.root() / "d");
    std::ofstream(h.root() / "d" / latin1) << "latin-1 name";

    // Listed as on disk.
    Bytes handle = parseHandle(h.sendOne(h.requests().opendir(h.nextId(), "d"))).handle;
    std::set<std::string> names;
    for (;;) {
        Bytes reply = h.sendOne(h.requests().readdir(h.nextId(), handle));
        if (replyType(reply) != fxp::NAME) break;
        for (const NameEntry& entry : parseName(reply, h.version()).entries)
            names.insert(entry.name);
    }
    h.sendOne(h.requests().close(h.nextId(), handle));
    EXPECT_EQ(names, (std::set<std::string>{latin1}));

    // The same bytes name the same file.
    Bytes attrs = h.sendOne(withRawName(fxp::STAT, h.nextId(), "d/" + latin1));
    ASSERT_EQ(replyType(attrs), fxp::ATTRS);
    EXPECT_EQ(parseAttrs(attrs, h.version()).attributes->size()->longValue(), 12);

    // An upload under such a name is stored under it.
    const Bytes disposition = h.version() >= 5 ? Bytes{0, 0, 0, 2, 0, 0, 0, 3} : Bytes{0, 0, 0, 0x1A};
    Bytes attributes = SftpFileAttributesBuilder().build().toByteArray(h.version());
    Bytes rest = disposition;
    rest.insert(rest.end(), attributes.begin(), attributes.end());
    Bytes opened = h.sendOne(withRawName(fxp::OPEN, h.nextId(), "d/" + stray, rest));
    ASSERT_EQ(replyType(opened), fxp::HANDLE) << parseStatus(opened, h.version()).message;
    Bytes file = parseHandle(opened).handle;
    EXPECT_EQ(h.sendForStatus(h.requests().write(h.nextId(), file, 0, bytesOf("up"))).code, 0);
    EXPECT_EQ(h.sendForStatus(h.requests().close(h.nextId(), file)).code, 0);
    EXPECT_TRUE(fs::exists(h.root() / "d" / stray));
    EXPECT_EQ(fs::file_size(h.root() / "d" / stray), 2u);

    // REALPATH answers the bytes too.
    Bytes real = h.sendOne(withRawName(fxp::REALPATH, h.nextId(), "d/" + latin1));
    ASSERT_EQ(replyType(real), fxp::NAME);
    EXPECT_EQ(parseName(real, h.version()).entries.at(0).name, fs::canonical(h.root()).string() + "/d/" + latin1);
}

INSTANTIATE_TEST_SUITE_P(Versions, FileNamesTest, ::testing::Values(3, 4, 6), [](const auto& info) {
    // Appended: "V" + a temporary trips g++ 12's -Wrestrict false positive at -O2.
    std::string name = "V";
    name += std::to_string(info.param);
    return name;
});

}  // namespace
}  // namespace common::sftp::server::test
