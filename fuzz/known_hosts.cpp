// known_hosts text as a user's file holds it, and the host lookups a connection makes in it. The
// input is a host name (a length byte and its bytes), then the file.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "client/KnownHostsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    fuzz::Pieces in(data, size);
    const std::string host(in.text());
    // Lines that do not parse are skipped, never fatal: nothing may escape.
    const client::KnownHostsFile file = client::KnownHostsFile::parse(in.restText());
    for (const auto& entry : file.getEntries()) {
        entry.matches(host);
        entry.matches("[" + host + "]:2222");
        entry.hasKey(entry.blob);
        for (const auto& pattern : entry.patterns) {
            client::KnownHostsFile::matchesPattern(pattern, host);
            client::KnownHostsFile::matchesHashed(pattern, host);
        }
    }
    client::KnownHostsFile::isWritableHostName(host);
    return 0;
}
