#include "common/sftp/SftpFileAttributes.h"

#include <limits>

#include "common/logger/Log.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace common::sftp {

using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::UnsignedInteger32;
using common::util::UnsignedInteger64;
using Builder = SftpFileAttributes::SftpFileAttributesBuilder;

namespace {

constexpr std::string_view kDefaultCharset = "ISO-8859-1";

std::string resolveCharset(const std::optional<std::string>& name) {
    if (!name) return std::string(kDefaultCharset);
    try {
        platform::encodeCharset("1234567890", *name);
        return *name;
    } catch (const platform::UnsupportedEncodingException&) {
        common::logger::Log::debug(*name + " is not a supported character set encoding. Defaulting to ISO-8859-1");
        return std::string(kDefaultCharset);
    }
}

// A decimal signed 32-bit number: an optional sign and ASCII digits only.
std::optional<std::int32_t> parseInt32(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::uint32_t versionMask(int version) {
    switch (version) {
        case 4:
            return 0x800001FD;
        case 5:
            return 0x800003FD;
        case 6:
            return 0x8000FFFD;
        default:
            return 0x8000000F;
    }
}

std::uint32_t typeBitsOf(int type) {
    switch (type) {
        case SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR:
            return 0x8000;
        case SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY:
            return 0x4000;
        case SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK:
            return 0xA000;
        case SftpFileAttributes::SSH_FILEXFER_TYPE_SOCKET:
            return 0xC000;
        case SftpFileAttributes::SSH_FILEXFER_TYPE_CHAR_DEVICE:
            return 0x2000;
        case SftpFileAttributes::SSH_FILEXFER_TYPE_BLOCK_DEVICE:
            return 0x6000;
        case SftpFileAttributes::SSH_FILEXFER_TYPE_FIFO:
            return 0x1000;
        default:
            return 0;
    }
}

int typeFromBits(std::uint32_t bits) {
    switch (bits & 0xF000) {
        case 0x8000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR;
        case 0x4000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
        case 0xA000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK;
        case 0xF000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_SPECIAL;
        case 0xC000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_SOCKET;
        case 0x2000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_CHAR_DEVICE;
        case 0x6000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_BLOCK_DEVICE;
        case 0x1000:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_FIFO;
        default:
            return SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN;
    }
}

std::int32_t readInt32(ByteArrayReader& reader) {
    return static_cast<std::int32_t>(reader.readInt());
}

std::int64_t readInt64(ByteArrayReader& reader) {
    const std::uint64_t high = reader.readInt();
    const std::uint64_t low = reader.readInt();
    return static_cast<std::int64_t>((high << 32) | low);
}

void writeInt64(ByteArrayWriter& writer, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    writer.writeInt(static_cast<std::int64_t>(bits >> 32));
    writer.writeInt(static_cast<std::int64_t>(bits & 0xFFFFFFFFu));
}

ACL readAclEntry(ByteArrayReader& reader) {
    const std::int32_t type = readInt32(reader);
    const std::int32_t flags = readInt32(reader);
    const std::int32_t mask = readInt32(reader);
    return ACL(type, flags, mask, reader.readString());
}

}  // namespace

Builder Builder::of(ByteArrayReader& reader, int version, std::optional<std::string> charsetName) {
    Builder builder;
    builder.version_ = version;
    builder.charsetName_ = std::move(charsetName);
    builder.fromPacket(reader);
    return builder;
}

Builder Builder::ofRequest(ByteArrayReader& reader, int version, std::optional<std::string> charsetName) {
    Builder builder;
    builder.version_ = version;
    builder.charsetName_ = std::move(charsetName);
    builder.strict_ = true;
    builder.fromPacket(reader);
    builder.strict_ = false;
    return builder;
}

Builder Builder::ofType(int type, std::optional<std::string> charsetName) {
    Builder builder;
    builder.f_.type = type;
    builder.charsetName_ = std::move(charsetName);
    return builder;
}

Builder& Builder::asVersion(int version) {
    version_ = version;
    return *this;
}

Builder& Builder::withCharsetEncoding(std::optional<std::string> charsetName) {
    charsetName_ = std::move(charsetName);
    return *this;
}

Builder& Builder::withType(int type) {
    f_.type = type;
    return *this;
}

Builder& Builder::withFlags(std::uint32_t flags) {
    f_.flags = flags;
    return *this;
}

Builder& Builder::addFlags(std::uint32_t flags) {
    f_.flags |= flags;
    return *this;
}

Builder& Builder::withSize(const UnsignedInteger64& size) {
    f_.size = size;
    f_.flags |= SSH_FILEXFER_ATTR_SIZE;
    return *this;
}

Builder& Builder::withAllocationSize(const UnsignedInteger64& size) {
    f_.allocationSize = size;
    f_.flags |= SSH_FILEXFER_ATTR_ALLOCATION_SIZE;
    return *this;
}

Builder& Builder::withPermissions(const PosixPermissions& permissions) {
    f_.permissions = permissions;
    f_.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    return *this;
}

Builder& Builder::withUid(std::int32_t uid) {
    f_.uid = uid;
    f_.flags |= SSH_FILEXFER_ATTR_UIDGID;
    return *this;
}

Builder& Builder::withGid(std::int32_t gid) {
    f_.gid = gid;
    f_.flags |= SSH_FILEXFER_ATTR_UIDGID;
    return *this;
}

Builder& Builder::withLastAccessTime(const FileTime& time) {
    f_.accessTime = time;
    f_.flags |= SSH_FILEXFER_ATTR_ACCESSTIME;
    return *this;
}

Builder& Builder::withLastModifiedTime(const FileTime& time) {
    f_.modifiedTime = time;
    f_.flags |= SSH_FILEXFER_ATTR_MODIFYTIME;
    return *this;
}

Builder& Builder::withCreateTime(const FileTime& time) {
    f_.createTime = time;
    f_.flags |= SSH_FILEXFER_ATTR_CREATETIME;
    return *this;
}

Builder& Builder::withAttributeChangeTime(const FileTime& time) {
    f_.attributeChangeTime = time;
    f_.flags |= SSH_FILEXFER_ATTR_CTIME;
    return *this;
}

Builder& Builder::withAcl(std::vector<ACL> acl, std::optional<UnsignedInteger32> aclFlags) {
    f_.acl = std::move(acl);
    f_.aclFlags = aclFlags;
    f_.flags |= SSH_FILEXFER_ATTR_ACL;
    return *this;
}

Builder& Builder::withAttributeBits(const UnsignedInteger32& bits, std::optional<UnsignedInteger32> validBits) {
    f_.attributeBits = bits;
    f_.validAttributeBits = validBits;
    f_.flags |= SSH_FILEXFER_ATTR_BITS;
    return *this;
}

Builder& Builder::withTextHint(std::uint8_t hint) {
    f_.textHint = hint;
    f_.flags |= SSH_FILEXFER_ATTR_TEXT_HINT;
    return *this;
}

Builder& Builder::withMimeType(std::string mimeType) {
    f_.mimeType = std::move(mimeType);
    f_.flags |= SSH_FILEXFER_ATTR_MIME_TYPE;
    return *this;
}

Builder& Builder::withLinkCount(std::int32_t count) {
    f_.linkCount = count;
    f_.flags |= SSH_FILEXFER_ATTR_LINK_COUNT;
    return *this;
}

Builder& Builder::withUntranslatedName(std::string name) {
    f_.untranslatedName = std::move(name);
    f_.flags |= SSH_FILEXFER_ATTR_UNTRANSLATED_NAME;
    return *this;
}

Builder& Builder::withExtendedAttribute(std::string name, std::vector<std::uint8_t> value) {
    f_.extendedAttributes[std::move(name)] = std::move(value);
    f_.flags |= SSH_FILEXFER_ATTR_EXTENDED;
    return *this;
}

Builder& Builder::withUsername(std::optional<std::string> username) {
    f_.username = std::move(username);
    if (f_.username) f_.flags |= SSH_FILEXFER_ATTR_OWNERGROUP;
    return *this;
}

Builder& Builder::withGroup(std::optional<std::string> group) {
    f_.group = std::move(group);
    if (f_.username || f_.group)
        f_.flags |= SSH_FILEXFER_ATTR_OWNERGROUP;
    else
        f_.flags &= ~SSH_FILEXFER_ATTR_OWNERGROUP;
    return *this;
}

Builder& Builder::withUidOrUsername(std::optional<std::string> value) {
    f_.uid.reset();
    f_.username.reset();
    if (value) {
        f_.uid = parseInt32(*value);
        if (!f_.uid) f_.username = std::move(value);
    }
    return *this;
}

Builder& Builder::withGidOrGroup(std::optional<std::string> value) {
    f_.gid.reset();
    f_.group.reset();
    if (value) {
        f_.gid = parseInt32(*value);
        if (!f_.gid) f_.group = std::move(value);
    }
    return *this;
}

void Builder::clearFields() {
    f_ = Fields{};
}

Builder& Builder::fromPacket(ByteArrayReader& reader) {
    const std::string charset = resolveCharset(charsetName_);
    charsetName_ = charset;
    clearFields();
    const int v = version_;
    auto has = [&](std::uint32_t bit) { return (f_.flags & bit) != 0; };
    // Whether `count` more bytes are there for a field; a strict read refuses a field cut short
    // instead of leaving it absent.
    auto need = [&](std::size_t count) {
        if (reader.available() >= count) return true;
        if (strict_) throw platform::EOFException("The attributes record ends inside a field it flags");
        return false;
    };

    if (need(4)) f_.flags = reader.readInt();
    if (v >= 4 && need(1)) f_.type = reader.read();

    if (has(SSH_FILEXFER_ATTR_SIZE) && need(8)) f_.size = reader.readUINT64();
    if (has(SSH_FILEXFER_ATTR_ALLOCATION_SIZE) && need(8)) f_.allocationSize = reader.readUINT64();

    if (v < 4 && has(SSH_FILEXFER_ATTR_UIDGID) && need(8)) {
        f_.uid = readInt32(reader);
        f_.gid = readInt32(reader);
    } else if (v >= 4 && has(SSH_FILEXFER_ATTR_OWNERGROUP) && need(1)) {
        f_.username = reader.readString(charset);
        f_.group = reader.readString(charset);
        f_.uid = parseInt32(*f_.username);
        f_.gid = parseInt32(*f_.group);
    }

    if (has(SSH_FILEXFER_ATTR_PERMISSIONS) && need(4)) {
        const std::uint32_t word = reader.readInt();
        f_.permissions =
            PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(static_cast<std::int32_t>(word)).build();
        if (v < 4 && (word & 0xF000) != 0) f_.type = typeFromBits(word);
    }
    if (f_.type == 0) f_.type = SSH_FILEXFER_TYPE_UNKNOWN;

    if (v < 4) {
        if (has(SSH_FILEXFER_ATTR_ACMODTIME) && need(8)) {
            f_.accessTime = FileTime::ofEpochSecond(reader.readInt());
            f_.modifiedTime = FileTime::ofEpochSecond(reader.readInt());
        }
    } else {
        auto readTime = [&](std::uint32_t bit, std::optional<FileTime>& time) {
            if (!has(bit) || !need(8)) return;
            const std::int64_t seconds = readInt64(reader);
            std::int64_t nanos = 0;
            if (has(SSH_FILEXFER_ATTR_SUBSECOND_TIMES) && need(4)) nanos = reader.readInt();
            try {
                time = FileTime::ofEpochSecond(seconds, nanos);
            } catch (const platform::ArithmeticException&) {
                // A time past the range of the seconds count is a record no file has: refused
                // like any other malformed record, as a failure the callers already handle.
                throw platform::IOException("Time stamp out of range", std::current_exception());
            }
        };
        readTime(SSH_FILEXFER_ATTR_ACCESSTIME, f_.accessTime);
        readTime(SSH_FILEXFER_ATTR_CREATETIME, f_.createTime);
        readTime(SSH_FILEXFER_ATTR_MODIFYTIME, f_.modifiedTime);
        if (v >= 6) readTime(SSH_FILEXFER_ATTR_CTIME, f_.attributeChangeTime);
    }

    if (v >= 4 && has(SSH_FILEXFER_ATTR_ACL) && need(4)) {
        const auto length = static_cast<std::int32_t>(reader.readInt());
        if (strict_ && (length < 0 || static_cast<std::size_t>(length) > reader.available()))
            throw platform::EOFException("The ACL of the attributes record runs past its end");
        if (length >= 1 && static_cast<std::size_t>(length) <= reader.available()) {
            // The entries are read from the acl string alone, so a count that overruns it
            // fails here instead of consuming the fields that follow.
            std::vector<std::uint8_t> aclBytes(static_cast<std::size_t>(length));
            reader.readFully(aclBytes);
            ByteArrayReader aclReader(aclBytes);
            if (v >= 6) f_.aclFlags = aclReader.readUINT32();
            const std::int32_t count = readInt32(aclReader);
            // Each entry consumes at least 16 bytes, so the loop is bounded by the data.
            for (std::int32_t i = 0; i < count; ++i)
                f_.acl.push_back(readAclEntry(aclReader));
        }
    }

    if (v >= 5 && has(SSH_FILEXFER_ATTR_BITS) && need(4)) f_.attributeBits = reader.readUINT32();
    if (v >= 6 && has(SSH_FILEXFER_ATTR_BITS) && need(4)) f_.validAttributeBits = reader.readUINT32();

    if (v >= 6) {
        if (has(SSH_FILEXFER_ATTR_TEXT_HINT) && need(1)) f_.textHint = static_cast<std::uint8_t>(reader.read());
        // Read in the set they are written in, so a re-sent record keeps its text.
        if (has(SSH_FILEXFER_ATTR_MIME_TYPE) && need(4)) f_.mimeType = reader.readString(charset);
        if (has(SSH_FILEXFER_ATTR_LINK_COUNT) && need(4)) f_.linkCount = readInt32(reader);
        if (has(SSH_FILEXFER_ATTR_UNTRANSLATED_NAME) && need(4)) f_.untranslatedName = reader.readString(charset);
    }

    if (v >= 3 && has(SSH_FILEXFER_ATTR_EXTENDED) && need(4)) {
        const std::int32_t count = readInt32(reader);
        if (strict_ && count < 0) throw platform::IOException("Negative count of extended attributes");
        // Each pair consumes at least 8 bytes, so the loop is bounded by the data.
        for (std::int32_t i = 0; i < count; ++i) {
            std::string name = reader.readString();
            f_.extendedAttributes[std::move(name)] = reader.readBinaryString();
        }
    }
    return *this;
}

SftpFileAttributes Builder::build() const {
    return SftpFileAttributes(*this);
}

SftpFileAttributes::SftpFileAttributes(const SftpFileAttributesBuilder& b)
    : charset_(resolveCharset(b.charsetName_)), f_(b.f_) {}

std::optional<std::string> SftpFileAttributes::bestUsernameOr() const {
    if (f_.username) return f_.username;
    if (f_.uid) return std::to_string(*f_.uid);
    return std::nullopt;
}

std::string SftpFileAttributes::bestUsername() const {
    return bestUsernameOr().value_or("nouser");
}

std::optional<std::string> SftpFileAttributes::bestGroupOr() const {
    if (f_.group) return f_.group;
    if (f_.gid) return std::to_string(*f_.gid);
    return std::nullopt;
}

std::string SftpFileAttributes::bestGroup() const {
    return bestGroupOr().value_or("nogroup");
}

std::vector<std::uint8_t> SftpFileAttributes::toByteArray(int version) const {
    const int v = version < 4 ? 3 : version;
    auto has = [&](std::uint32_t bit) { return (f_.flags & bit) != 0; };
    const UnsignedInteger64 zero64 = UnsignedInteger64::ZERO;
    const UnsignedInteger32 zero32(0);

    ByteArrayWriter out(32);
    out.writeInt(f_.flags & versionMask(v));
    if (v >= 4) out.write(static_cast<std::uint8_t>(f_.type & 0xFF));

    if (has(SSH_FILEXFER_ATTR_SIZE)) out.writeUINT64(f_.size.value_or(zero64));
    if (v >= 6 && has(SSH_FILEXFER_ATTR_ALLOCATION_SIZE)) out.writeUINT64(f_.allocationSize.value_or(zero64));
    if (v == 3 && has(SSH_FILEXFER_ATTR_UIDGID)) {
        out.writeInt(f_.uid.value_or(0));
        out.writeInt(f_.gid.value_or(0));
    }
    if (v >= 4 && has(SSH_FILEXFER_ATTR_OWNERGROUP)) {
        out.writeString(bestUsernameOr().value_or(""), charset_);
        out.writeString(bestGroupOr().value_or(""), charset_);
    }
    if (has(SSH_FILEXFER_ATTR_PERMISSIONS)) {
        const std::int64_t mask = f_.permissions ? f_.permissions->asLong() : 0;
        out.writeInt(static_cast<std::int64_t>(typeBitsOf(f_.type)) | (mask & 0xFFF));
    }

    const FileTime epoch;
    if (v == 3) {
        if (has(SSH_FILEXFER_ATTR_ACMODTIME)) {
            out.writeInt(f_.accessTime.value_or(epoch).getEpochSecond());
            out.writeInt(f_.modifiedTime.value_or(epoch).getEpochSecond());
        }
    } else {
        auto writeTime = [&](std::uint32_t bit, const std::optional<FileTime>& time) {
            if (!has(bit)) return;
            writeInt64(out, time.value_or(epoch).getEpochSecond());
            if (has(SSH_FILEXFER_ATTR_SUBSECOND_TIMES)) out.writeInt(time.value_or(epoch).getNano());
        };
        writeTime(SSH_FILEXFER_ATTR_ACCESSTIME, f_.accessTime);
        writeTime(SSH_FILEXFER_ATTR_CREATETIME, f_.createTime);
        writeTime(SSH_FILEXFER_ATTR_MODIFYTIME, f_.modifiedTime);
        if (v >= 6) writeTime(SSH_FILEXFER_ATTR_CTIME, f_.attributeChangeTime);

        if (has(SSH_FILEXFER_ATTR_ACL)) {
            ByteArrayWriter aclOut(32);
            if (v >= 6) aclOut.writeUINT32(f_.aclFlags.value_or(zero32));
            aclOut.writeInt(static_cast<std::int64_t>(f_.acl.size()));
            for (const ACL& entry : f_.acl) {
                aclOut.writeInt(entry.getType());
                aclOut.writeInt(entry.getFlags());
                aclOut.writeInt(entry.getMask());
                aclOut.writeString(entry.getWho().value_or(""));
            }
            out.writeBinaryString(aclOut.data());
        }
    }

    if (v >= 5 && has(SSH_FILEXFER_ATTR_BITS)) out.writeUINT32(f_.attributeBits.value_or(zero32));
    if (v >= 6 && has(SSH_FILEXFER_ATTR_BITS)) out.writeUINT32(f_.validAttributeBits.value_or(zero32));
    if (v >= 6) {
        if (has(SSH_FILEXFER_ATTR_TEXT_HINT)) out.write(f_.textHint.value_or(0));
        if (has(SSH_FILEXFER_ATTR_MIME_TYPE)) out.writeString(f_.mimeType.value_or(""), charset_);
        if (has(SSH_FILEXFER_ATTR_LINK_COUNT)) out.writeInt(f_.linkCount.value_or(0));
        if (has(SSH_FILEXFER_ATTR_UNTRANSLATED_NAME)) out.writeString(f_.untranslatedName.value_or(""), charset_);
    }

    if (has(SSH_FILEXFER_ATTR_EXTENDED)) {
        out.writeInt(static_cast<std::int64_t>(f_.extendedAttributes.size()));
        for (const auto& [name, value] : f_.extendedAttributes) {
            out.writeString(name);
            out.writeBinaryString(value);
        }
    }
    return out.toByteArray();
}

std::string SftpFileAttributes::toPermissionsString() const {
    char letter = '-';
    switch (f_.type) {
        case SSH_FILEXFER_TYPE_DIRECTORY:
            letter = 'd';
            break;
        case SSH_FILEXFER_TYPE_SYMLINK:
            letter = 'l';
            break;
        case SSH_FILEXFER_TYPE_SOCKET:
            letter = 's';
            break;
        case SSH_FILEXFER_TYPE_CHAR_DEVICE:
            letter = 'c';
            break;
        case SSH_FILEXFER_TYPE_BLOCK_DEVICE:
            letter = 'b';
            break;
        case SSH_FILEXFER_TYPE_FIFO:
            letter = 'p';
            break;
        default:
            break;
    }
    return letter + (f_.permissions ? f_.permissions->asFileModesString() : std::string("---------"));
}

std::string SftpFileAttributes::typeToLogString() const {
    switch (f_.type) {
        case SSH_FILEXFER_TYPE_REGULAR:
            return "regular";
        case SSH_FILEXFER_TYPE_DIRECTORY:
            return "directory";
        case SSH_FILEXFER_TYPE_SYMLINK:
            return "symlink";
        case SSH_FILEXFER_TYPE_SPECIAL:
            return "special";
        case SSH_FILEXFER_TYPE_UNKNOWN:
            return "unknown";
        case SSH_FILEXFER_TYPE_SOCKET:
            return "socket";
        case SSH_FILEXFER_TYPE_CHAR_DEVICE:
            return "char-device";
        case SSH_FILEXFER_TYPE_BLOCK_DEVICE:
            return "block-device";
        case SSH_FILEXFER_TYPE_FIFO:
            return "fifo";
        default:
            return "type-" + std::to_string(f_.type);
    }
}

std::string SftpFileAttributes::toLogString() const {
    std::string text = "[type=" + typeToLogString();
    if (f_.size) text += " size=" + f_.size->toString();
    if (f_.permissions) text += " perms=" + toPermissionsString();
    if (auto owner = bestUsernameOr()) text += " owner=" + *owner;
    if (auto group = bestGroupOr()) text += " group=" + *group;
    if (f_.modifiedTime) text += " mtime=" + f_.modifiedTime->toString();
    if (f_.accessTime) text += " atime=" + f_.accessTime->toString();
    if (f_.createTime) text += " ctime=" + f_.createTime->toString();
    return text + "]";
}

}  // namespace common::sftp
