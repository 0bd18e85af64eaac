// An "ssh.cfg" file and the lookups a connection makes in it, with match values a peer could
// choose (its address, its identification). The input is three match texts and a key, each a
// length byte and its bytes, then the file.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "FuzzSupport.h"
#include "common/config/AdaptiveConfiguration.h"
#include "platform/Errors.h"

namespace {

const std::filesystem::path& directory() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() /
                                  ("tolvane-fuzz-ssh-config-" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using common::config::AdaptiveConfiguration;
    fuzz::DiscardingLog log;
    fuzz::Pieces in(data, size);
    const std::string address(in.text());
    const std::string banner(in.text());
    const std::string user(in.text());
    const std::string key(in.text());
    const auto text = in.rest();
    {
        std::ofstream out(directory() / "ssh.cfg", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
    }
    try {
        AdaptiveConfiguration config(directory(), "ssh.cfg");
        const std::string ident = AdaptiveConfiguration::getIdent(banner);
        config.getProperty(key, "", address, ident, user);
        config.getBoolean(key, false, address);
        config.getValues(key);
        config.getProperty("Port", "22", address, ident);
        try {
            config.getInt(key, 0, address, ident);
            config.getLong(key, 0, user);
        } catch (const platform::NumberFormatException&) {
            // A value that is not a number; the caller is told so.
        }
    } catch (const platform::IOException&) {
        // A key without a value; a refused file is expected.
    }
    return 0;
}
