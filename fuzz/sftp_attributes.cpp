// ATTRS records of SFTP versions 3 to 6 as a server sends them: decoded, shown as the debug log
// and listings show them, and written in every version. The input is a version byte, a
// character-set byte, then the record.
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using common::sftp::SftpFileAttributes;
    fuzz::DiscardingLog log;
    fuzz::Pieces in(data, size);
    const auto [version, charset] = fuzz::sftpDialect(in);
    common::util::ByteArrayReader reader(in.rest());
    try {
        const SftpFileAttributes attributes =
            SftpFileAttributes::SftpFileAttributesBuilder::of(reader, version, charset).build();
        attributes.toLogString();
        attributes.toPermissionsString();
        attributes.typeToLogString();
        attributes.bestUsername();
        attributes.bestGroup();
        for (const auto& time : {attributes.accessTime(), attributes.modifiedTime(), attributes.createTime(),
                                 attributes.attributeChangeTime()})
            if (time) time->toString();
        for (int v = 3; v <= 6; ++v)
            attributes.toByteArray(v);
    } catch (const platform::IOException&) {
        // A record cut short, or text that does not decode in the set; a refused input is expected.
    }
    return 0;
}
