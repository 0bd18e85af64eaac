// The SFTP file-handle tools: random access to one open remote file. The tool set keeps no file
// position, so every read and write names its own offset. Large reads and writes go out as
// several bounded requests: a server ends the session on a message above its own limit (256 KiB
// for OpenSSH's sftp-server), and a read must never reserve memory for bytes it will not get.
// Several of those requests are in flight at once, so a large call waits for about one round
// trip per IN_FLIGHT requests rather than one per request.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpClient.h"
#include "client/sftp/SftpHandle.h"
#include "common/logger/Log.h"
#include "common/util/Base64.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ResultBound.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace mcp::toolset {
namespace {

using client::sftp::SftpChannel;
using client::sftp::SftpHandle;

// One READ or WRITE request carries at most this much; every SFTP server accepts 32 KiB
// (draft-ietf-secsh-filexfer-02 section 3 asks servers for at least 34000 bytes per packet).
constexpr std::int32_t REQUEST_BYTES = 32 * 1024;
// The most one sftp_file_read answers; larger lengths are refused before anything is read. The
// answer carries the data twice (text and structured content), in Base64 when asked: 2 MiB stays
// well inside the 10 MiB an MCP client's reader takes by default.
constexpr std::int32_t MAX_READ_BYTES = 2 * 1024 * 1024;
// Requests unanswered at once: 1 MiB outstanding, half the largest read and far inside the SFTP
// channel's window, which is plenty to cover a round trip on any link the tools are used over.
constexpr std::size_t IN_FLIGHT = 32;

CallToolResult sftpFileOpen(const Json& arguments, support::HandleRegistry& registry) {
    const std::string sftpId = *McpToolsetHelpers::stringArg(arguments, "sftpHandle", true);
    const std::string path = *McpToolsetHelpers::stringArg(arguments, "path", true);
    const bool read = McpToolsetHelpers::boolArg(arguments, "read", true);
    const bool write = McpToolsetHelpers::boolArg(arguments, "write", false);
    const bool create = McpToolsetHelpers::boolArg(arguments, "create", false);
    const bool truncate = McpToolsetHelpers::boolArg(arguments, "truncate", false);
    const bool append = McpToolsetHelpers::boolArg(arguments, "append", false);

    std::shared_ptr<client::sftp::SftpClient> sftp = registry.sftp(sftpId);
    if (!sftp) return McpToolsetHelpers::error("Unknown sftpHandle: " + sftpId);

    std::int32_t flags = 0;
    if (read) flags |= SftpChannel::OPEN_READ;
    if (write) flags |= SftpChannel::OPEN_WRITE;
    if (create) flags |= SftpChannel::OPEN_CREATE;
    if (truncate) flags |= SftpChannel::OPEN_TRUNCATE;
    if (append) flags |= SftpChannel::OPEN_APPEND;
    if (flags == 0)
        return McpToolsetHelpers::error("sftp_file_open requires at least one of read/write/create/truncate/append");

    std::string fileId;
    try {
        std::shared_ptr<SftpHandle> file = sftp->openFile(path, flags);
        try {
            fileId = registry.registerSftpFile(file, sftpId);
        } catch (const std::exception&) {
            // Nobody could reach the handle any more: give it back to the server before failing.
            try {
                file->close();
            } catch (const std::exception& closing) {
                // The registration's failure is what the agent needs to see; the handle is gone either way.
                common::logger::Log::debug("Closing an unregistered SFTP file failed: {}", closing.what());
            }
            throw;
        }
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("sftp_file_open", e);
    }
    Json result = Json::object();
    result["sftpHandle"] = sftpId;
    result["path"] = path;
    result["sftpFileHandle"] = fileId;
    result["flags"] = flags;
    return McpToolsetHelpers::ok(result);
}

CallToolResult sftpFileRead(const Json& arguments, support::HandleRegistry& registry) {
    const std::string fileId = *McpToolsetHelpers::stringArg(arguments, "sftpFileHandle", true);
    const std::int64_t offset = McpToolsetHelpers::longArgInRange(arguments, "offset", 0, 0, INT64_MAX);
    // Above the top the refusal below says how to read the rest; below 0 there is nothing to ask for.
    const std::int32_t length = McpToolsetHelpers::intArgInRange(arguments, "length", 8192, 0, INT32_MAX);
    const bool base64 = McpToolsetHelpers::boolArg(arguments, "base64", false);

    std::shared_ptr<SftpHandle> file = registry.sftpFile(fileId);
    if (!file) return McpToolsetHelpers::error("Unknown sftpFileHandle: " + fileId);
    if (length > MAX_READ_BYTES)
        return McpToolsetHelpers::error("sftp_file_read reads at most " + std::to_string(MAX_READ_BYTES) +
                                        " bytes per call; ask for less and read the rest at later offsets");

    std::vector<std::uint8_t> bytes;
    std::int32_t bytesRead = 0;
    try {
        // Stops early at end of file or at an empty reply; -1 when the very first request meets
        // the end of the file.
        bytesRead = file->readPipelined(offset, length, REQUEST_BYTES, IN_FLIGHT, bytes);
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("sftp_file_read", e);
    }
    Json result = Json::object();
    result["sftpFileHandle"] = fileId;
    result["offset"] = offset;
    result["bytesRead"] = bytesRead;
    if (bytesRead > 0) {
        // What one answer cannot carry is left for a read at a later offset.
        result["data"] = "";
        result["encoding"] = base64 ? "base64" : "utf-8";
        bytes.resize(
            std::min(bytes.size(), ResultBound::fittingPrefix(bytes, base64, ResultBound::budgetFor(result, 1))));
        bytesRead = static_cast<std::int32_t>(bytes.size());
        result["bytesRead"] = bytesRead;
    }
    if (bytesRead < 1) {
        result["data"] = "";
        result["encoding"] = "utf-8";
    } else if (base64) {
        result["data"] = common::util::Base64::encodeBytes(bytes, true);
        result["encoding"] = "base64";
    } else {
        result["data"] =
            platform::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        result["encoding"] = "utf-8";
    }
    return McpToolsetHelpers::ok(result);
}

CallToolResult sftpFileWrite(const Json& arguments, support::HandleRegistry& registry) {
    const std::string fileId = *McpToolsetHelpers::stringArg(arguments, "sftpFileHandle", true);
    const std::int64_t offset = McpToolsetHelpers::longArgInRange(arguments, "offset", 0, 0, INT64_MAX);
    // Not read as a required text: in text mode white space is data, and empty data is no error.
    const std::optional<std::string> data = McpToolsetHelpers::stringArg(arguments, "data", false);
    if (!data) throw platform::IllegalArgumentException("Missing required argument: data");
    const bool base64 = McpToolsetHelpers::boolArg(arguments, "base64", true);

    std::shared_ptr<SftpHandle> file = registry.sftpFile(fileId);
    if (!file) return McpToolsetHelpers::error("Unknown sftpFileHandle: " + fileId);

    std::int64_t written = 0;
    try {
        std::vector<std::uint8_t> decoded;
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
        if (base64) {
            decoded = common::util::Base64::decodeStrict(*data);
            bytes = decoded;
        }
        file->checkValidHandle();
        if (offset < 0) throw platform::NumberFormatException();
        if (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset) < bytes.size())
            throw platform::IllegalArgumentException("The data would end beyond the largest file offset");
        file->writePipelined(offset, bytes, REQUEST_BYTES, IN_FLIGHT);
        written = static_cast<std::int64_t>(bytes.size());
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("sftp_file_write", e);
    }
    Json result = Json::object();
    result["bytesWritten"] = written;
    result["offset"] = offset;
    result["sftpFileHandle"] = fileId;
    return McpToolsetHelpers::ok(result);
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view SFTP_FILE_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                                   R"("sftpHandle":{"type":"string"},)"
                                                   R"("path":{"type":"string"},)"
                                                   R"("read":{"type":"boolean","default":true},)"
                                                   R"("write":{"type":"boolean","default":false},)"
                                                   R"("create":{"type":"boolean","default":false},)"
                                                   R"("truncate":{"type":"boolean","default":false},)"
                                                   R"("append":{"type":"boolean","default":false}},)"
                                                   R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_FILE_READ_SCHEMA = R"({"type":"object","properties":{)"
                                                   R"("sftpFileHandle":{"type":"string"},)"
                                                   R"("offset":{"type":"integer"},)"
                                                   R"("length":{"type":"integer"},)"
                                                   R"("base64":{"type":"boolean","default":false}},)"
                                                   R"("required":["sftpFileHandle","offset","length"]})";

// Written data is Base64 unless asked otherwise, unlike every read tool.
constexpr std::string_view SFTP_FILE_WRITE_SCHEMA = R"({"type":"object","properties":{)"
                                                    R"("sftpFileHandle":{"type":"string"},)"
                                                    R"("offset":{"type":"integer"},)"
                                                    R"("data":{"type":"string"},)"
                                                    R"("base64":{"type":"boolean","default":true}},)"
                                                    R"("required":["sftpFileHandle","offset","data"]})";

constexpr std::string_view SFTP_FILE_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"sftpFileHandle":{"type":"string"}},"required":["sftpFileHandle"]})";

}  // namespace

void addSftpFileTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"sftp_file_open", "Open a remote file for random access and return an SFTP file handle.",
         SFTP_FILE_OPEN_SCHEMA, ToolProperties{.handle = HandleKind::SFTP}, sftpFileOpen},
        {"sftp_file_read", "Read bytes from an open SFTP file handle at a given offset.", SFTP_FILE_READ_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP_FILE}, sftpFileRead},
        {"sftp_file_write", "Write bytes to an open SFTP file handle at a given offset.", SFTP_FILE_WRITE_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP_FILE}, sftpFileWrite},
        {"sftp_file_close", "Close an SFTP file handle.", SFTP_FILE_CLOSE_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP_FILE},
         closeHandler("sftpFileHandle", "sftpfile", &support::HandleRegistry::closeSftpFile)},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
