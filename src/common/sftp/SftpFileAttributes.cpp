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

Builder Builder::ofType(int type, std::optional<std::string> charsetName) {
    Builder builder;
    builder.type_ = type;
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
    type_ = type;
    return *this;
}

Builder& Builder::withFlags(std::uint32_t flags) {
    flags_ = flags;
    return *this;
}

Builder& Builder::addFlags(std::uint32_t flags) {
    flags_ |= flags;
    return *this;
}

Builder& Builder::withSize(const UnsignedInteger64& size) {
    size_ = size;
    flags_ |= SSH_FILEXFER_ATTR_SIZE;
    return *this;
}

Builder& Builder::withAllocationSize(const UnsignedInteger64& size) {
    allocationSize_ = size;
    flags_ |= SSH_FILEXFER_ATTR_ALLOCATION_SIZE;
    return *this;
}

Builder& Builder::withPermissions(const PosixPermissions& permissions) {
    permissions_ = permissions;
    flags_ |= SSH_FILEXFER_ATTR_PERMISSIONS;
    return *this;
}

Builder& Builder::withUid(std::int32_t uid) {
    uid_ = uid;
    flags_ |= SSH_FILEXFER_ATTR_UIDGID;
    return *this;
}

Builder& Builder::withGid(std::int32_t gid) {
    gid_ = gid;
    flags_ |= SSH_FILEXFER_ATTR_UIDGID;
    return *this;
}

Builder& Builder::withLastAccessTime(const FileTime& time) {
    accessTime_ = time;
    flags_ |= SSH_FILEXFER_ATTR_ACCESSTIME;
    return *this;
}

Builder& Builder::withLastModifiedTime(const FileTime& time) {
    modifiedTime_ = time;
    flags_ |= SSH_FILEXFER_ATTR_MODIFYTIME;
    return *this;
}

Builder& Builder::withCreateTime(const FileTime& time) {
    createTime_ = time;
    flags_ |= SSH_FILEXFER_ATTR_CREATETIME;
    return *this;
}

Builder& Builder::withAttributeChangeTime(const FileTime& time) {
    attributeChangeTime_ = time;
    flags_ |= SSH_FILEXFER_ATTR_CTIME;
    return *this;
}

Builder& Builder::withAcl(std::vector<ACL> acl, std::optional<UnsignedInteger32> aclFlags) {
    acl_ = std::move(acl);
    aclFlags_ = aclFlags;
    flags_ |= SSH_FILEXFER_ATTR_ACL;
    return *this;
}

Builder& Builder::withAttributeBits(const UnsignedInteger32& bits, std::optional<UnsignedInteger32> validBits) {
    attributeBits_ = bits;
    validAttributeBits_ = validBits;
    flags_ |= SSH_FILEXFER_ATTR_BITS;
    return *this;
}

Builder& Builder::withTextHint(std::uint8_t hint) {
    textHint_ = hint;
    flags_ |= SSH_FILEXFER_ATTR_TEXT_HINT;
    return *this;
}

Builder& Builder::withMimeType(std::string mimeType) {
    mimeType_ = std::move(mimeType);
    flags_ |= SSH_FILEXFER_ATTR_MIME_TYPE;
    return *this;
}

Builder& Builder::withLinkCount(std::int32_t count) {
    linkCount_ = count;
    flags_ |= SSH_FILEXFER_ATTR_LINK_COUNT;
    return *this;
}

Builder& Builder::withUntranslatedName(std::string name) {
    untranslatedName_ = std::move(name);
    flags_ |= SSH_FILEXFER_ATTR_UNTRANSLATED_NAME;
    return *this;
}

Builder& Builder::withExtendedAttribute(std::string name, std::vector<std::uint8_t> value) {
    extendedAttributes_[std::move(name)] = std::move(value);
    flags_ |= SSH_FILEXFER_ATTR_EXTENDED;
    return *this;
}

Builder& Builder::withUsername(std::optional<std::string> username) {
    username_ = std::move(username);
    if (username_) flags_ |= SSH_FILEXFER_ATTR_OWNERGROUP;
    return *this;
}

Builder& Builder::withGroup(std::optional<std::string> group) {
    group_ = std::move(group);
    if (username_ || group_)
        flags_ |= SSH_FILEXFER_ATTR_OWNERGROUP;
    else
        flags_ &= ~SSH_FILEXFER_ATTR_OWNERGROUP;
    return *this;
}

Builder& Builder::withUidOrUsername(std::optional<std::string> value) {
    uid_.reset();
    username_.reset();
    if (value) {
        uid_ = parseInt32(*value);
        if (!uid_) username_ = std::move(value);
    }
    return *this;
}

Builder& Builder::withGidOrGroup(std::optional<std::string> value) {
    gid_.reset();
    group_.reset();
    if (value) {
        gid_ = parseInt32(*value);
        if (!gid_) group_ = std::move(value);
    }
    return *this;
}

void Builder::clearFields() {
    flags_ = 0;
    type_ = 0;
    size_.reset();
    allocationSize_.reset();
    uid_.reset();
    gid_.reset();
    username_.reset();
    group_.reset();
    permissions_.reset();
    accessTime_.reset();
    modifiedTime_.reset();
    createTime_.reset();
    attributeChangeTime_.reset();
    aclFlags_.reset();
    acl_.clear();
    attributeBits_.reset();
    validAttributeBits_.reset();
    textHint_.reset();
    mimeType_.reset();
    linkCount_.reset();
    untranslatedName_.reset();
    extendedAttributes_.clear();
}

Builder& Builder::fromPacket(ByteArrayReader& reader) {
    const std::string charset = resolveCharset(charsetName_);
    charsetName_ = charset;
    clearFields();
    const int v = version_;
    auto has = [&](std::uint32_t bit) { return (flags_ & bit) != 0; };

    if (reader.available() >= 4) flags_ = reader.readInt();
    if (v >= 4 && reader.available() >= 1) type_ = reader.read();

    if (has(SSH_FILEXFER_ATTR_SIZE) && reader.available() >= 8) size_ = reader.readUINT64();
    if (has(SSH_FILEXFER_ATTR_ALLOCATION_SIZE) && reader.available() >= 8) allocationSize_ = reader.readUINT64();

    if (v < 4 && has(SSH_FILEXFER_ATTR_UIDGID) && reader.available() >= 8) {
        uid_ = readInt32(reader);
        gid_ = readInt32(reader);
    } else if (v >= 4 && has(SSH_FILEXFER_ATTR_OWNERGROUP) && reader.available() >= 1) {
        username_ = reader.readString(charset);
        group_ = reader.readString(charset);
        uid_ = parseInt32(*username_);
        gid_ = parseInt32(*group_);
    }

    if (has(SSH_FILEXFER_ATTR_PERMISSIONS) && reader.available() >= 4) {
        const std::uint32_t word = reader.readInt();
        permissions_ =
            PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(static_cast<std::int32_t>(word)).build();
        if (v < 4 && (word & 0xF000) != 0) type_ = typeFromBits(word);
    }
    if (type_ == 0) type_ = SSH_FILEXFER_TYPE_UNKNOWN;

    if (v < 4) {
        if (has(SSH_FILEXFER_ATTR_ACMODTIME) && reader.available() >= 8) {
            accessTime_ = FileTime::ofEpochSecond(reader.readInt());
            modifiedTime_ = FileTime::ofEpochSecond(reader.readInt());
        }
    } else {
        auto readTime = [&](std::uint32_t bit, std::optional<FileTime>& time) {
            if (!has(bit) || reader.available() < 8) return;
            const std::int64_t seconds = readInt64(reader);
            std::int64_t nanos = 0;
            if (has(SSH_FILEXFER_ATTR_SUBSECOND_TIMES) && reader.available() >= 4) nanos = reader.readInt();
            time = FileTime::ofEpochSecond(seconds, nanos);
        };
        readTime(SSH_FILEXFER_ATTR_ACCESSTIME, accessTime_);
        readTime(SSH_FILEXFER_ATTR_CREATETIME, createTime_);
        readTime(SSH_FILEXFER_ATTR_MODIFYTIME, modifiedTime_);
        if (v >= 6) readTime(SSH_FILEXFER_ATTR_CTIME, attributeChangeTime_);
    }

    if (v >= 4 && has(SSH_FILEXFER_ATTR_ACL) && reader.available() >= 4) {
        const auto length = static_cast<std::int32_t>(reader.readInt());
        if (length >= 1 && static_cast<std::size_t>(length) <= reader.available()) {
            // The entries are read from the acl string alone, so a count that overruns it
            // fails here instead of consuming the fields that follow.
            std::vector<std::uint8_t> aclBytes(static_cast<std::size_t>(length));
            reader.readFully(aclBytes);
            ByteArrayReader aclReader(aclBytes);
            if (v >= 6) aclFlags_ = aclReader.readUINT32();
            const std::int32_t count = readInt32(aclReader);
            // Each entry consumes at least 16 bytes, so the loop is bounded by the data.
            for (std::int32_t i = 0; i < count; ++i)
                acl_.push_back(readAclEntry(aclReader));
        }
    }

    if (v >= 5 && has(SSH_FILEXFER_ATTR_BITS) && reader.available() >= 4) attributeBits_ = reader.readUINT32();
    if (v >= 6 && has(SSH_FILEXFER_ATTR_BITS) && reader.available() >= 4) validAttributeBits_ = reader.readUINT32();

    if (v >= 6) {
        if (has(SSH_FILEXFER_ATTR_TEXT_HINT) && reader.available() >= 1)
            textHint_ = static_cast<std::uint8_t>(reader.read());
        if (has(SSH_FILEXFER_ATTR_MIME_TYPE) && reader.available() >= 4) mimeType_ = reader.readString();
        if (has(SSH_FILEXFER_ATTR_LINK_COUNT) && reader.available() >= 4) linkCount_ = readInt32(reader);
        if (has(SSH_FILEXFER_ATTR_UNTRANSLATED_NAME) && reader.available() >= 4)
            untranslatedName_ = reader.readString();
    }

    if (v >= 3 && has(SSH_FILEXFER_ATTR_EXTENDED) && reader.available() >= 4) {
        const std::int32_t count = readInt32(reader);
        // Each pair consumes at least 8 bytes, so the loop is bounded by the data.
        for (std::int32_t i = 0; i < count; ++i) {
            std::string name = reader.readString();
            extendedAttributes_[std::move(name)] = reader.readBinaryString();
        }
    }
    return *this;
}

SftpFileAttributes Builder::build() const {
    return SftpFileAttributes(*this);
}

SftpFileAttributes::SftpFileAttributes(const SftpFileAttributesBuilder& b)
    : flags_(b.flags_),
      type_(b.type_),
      charset_(resolveCharset(b.charsetName_)),
      size_(b.size_),
      allocationSize_(b.allocationSize_),
      uid_(b.uid_),
      gid_(b.gid_),
      username_(b.username_),
      group_(b.group_),
      permissions_(b.permissions_),
      accessTime_(b.accessTime_),
      modifiedTime_(b.modifiedTime_),
      createTime_(b.createTime_),
      attributeChangeTime_(b.attributeChangeTime_),
      aclFlags_(b.aclFlags_),
      acl_(b.acl_),
      attributeBits_(b.attributeBits_),
      validAttributeBits_(b.validAttributeBits_),
      textHint_(b.textHint_),
      mimeType_(b.mimeType_),
      linkCount_(b.linkCount_),
      untranslatedName_(b.untranslatedName_),
      extendedAttributes_(b.extendedAttributes_) {}

std::optional<std::string> SftpFileAttributes::bestUsernameOr() const {
    if (username_) return username_;
    if (uid_) return std::to_string(*uid_);
    return std::nullopt;
}

std::string SftpFileAttributes::bestUsername() const {
    return bestUsernameOr().value_or("nouser");
}

std::optional<std::string> SftpFileAttributes::bestGroupOr() const {
    if (group_) return group_;
    if (gid_) return std::to_string(*gid_);
    return std::nullopt;
}

std::string SftpFileAttributes::bestGroup() const {
    return bestGroupOr().value_or("nogroup");
}

std::vector<std::uint8_t> SftpFileAttributes::toByteArray(int version) const {
    const int v = version < 4 ? 3 : version;
    auto has = [&](std::uint32_t bit) { return (flags_ & bit) != 0; };
    const UnsignedInteger64 zero64 = UnsignedInteger64::ZERO;
    const UnsignedInteger32 zero32(0);

    ByteArrayWriter out(32);
    out.writeInt(flags_ & versionMask(v));
    if (v >= 4) out.write(static_cast<std::uint8_t>(type_ & 0xFF));

    if (has(SSH_FILEXFER_ATTR_SIZE)) out.writeUINT64(size_.value_or(zero64));
    if (v >= 6 && has(SSH_FILEXFER_ATTR_ALLOCATION_SIZE)) out.writeUINT64(allocationSize_.value_or(zero64));
    if (v == 3 && has(SSH_FILEXFER_ATTR_UIDGID)) {
        out.writeInt(uid_.value_or(0));
        out.writeInt(gid_.value_or(0));
    }
    if (v >= 4 && has(SSH_FILEXFER_ATTR_OWNERGROUP)) {
        out.writeString(bestUsernameOr().value_or(""), charset_);
        out.writeString(bestGroupOr().value_or(""), charset_);
    }
    if (has(SSH_FILEXFER_ATTR_PERMISSIONS)) {
        const std::int64_t mask = permissions_ ? permissions_->asLong() : 0;
        out.writeInt(static_cast<std::int64_t>(typeBitsOf(type_)) | (mask & 0xFFF));
    }

    const FileTime epoch;
    if (v == 3) {
        if (has(SSH_FILEXFER_ATTR_ACMODTIME)) {
            out.writeInt(accessTime_.value_or(epoch).getEpochSecond());
            out.writeInt(modifiedTime_.value_or(epoch).getEpochSecond());
        }
    } else {
        auto writeTime = [&](std::uint32_t bit, const std::optional<FileTime>& time) {
            if (!has(bit)) return;
            writeInt64(out, time.value_or(epoch).getEpochSecond());
            if (has(SSH_FILEXFER_ATTR_SUBSECOND_TIMES)) out.writeInt(time.value_or(epoch).getNano());
        };
        writeTime(SSH_FILEXFER_ATTR_ACCESSTIME, accessTime_);
        writeTime(SSH_FILEXFER_ATTR_CREATETIME, createTime_);
        writeTime(SSH_FILEXFER_ATTR_MODIFYTIME, modifiedTime_);
        if (v >= 6) writeTime(SSH_FILEXFER_ATTR_CTIME, attributeChangeTime_);

        if (has(SSH_FILEXFER_ATTR_ACL)) {
            ByteArrayWriter aclOut(32);
            if (v >= 6) aclOut.writeUINT32(aclFlags_.value_or(zero32));
            aclOut.writeInt(static_cast<std::int64_t>(acl_.size()));
            for (const ACL& entry : acl_) {
                aclOut.writeInt(entry.getType());
                aclOut.writeInt(entry.getFlags());
                aclOut.writeInt(entry.getMask());
                aclOut.writeString(entry.getWho().value_or(""));
            }
            out.writeBinaryString(aclOut.data());
        }
    }

    if (v >= 5 && has(SSH_FILEXFER_ATTR_BITS)) out.writeUINT32(attributeBits_.value_or(zero32));
    if (v >= 6 && has(SSH_FILEXFER_ATTR_BITS)) out.writeUINT32(validAttributeBits_.value_or(zero32));
    if (v >= 6) {
        if (has(SSH_FILEXFER_ATTR_TEXT_HINT)) out.write(textHint_.value_or(0));
        if (has(SSH_FILEXFER_ATTR_MIME_TYPE)) out.writeString(mimeType_.value_or(""), charset_);
        if (has(SSH_FILEXFER_ATTR_LINK_COUNT)) out.writeInt(linkCount_.value_or(0));
        if (has(SSH_FILEXFER_ATTR_UNTRANSLATED_NAME)) out.writeString(untranslatedName_.value_or(""), charset_);
    }

    if (has(SSH_FILEXFER_ATTR_EXTENDED)) {
        out.writeInt(static_cast<std::int64_t>(extendedAttributes_.size()));
        for (const auto& [name, value] : extendedAttributes_) {
            out.writeString(name);
            out.writeBinaryString(value);
        }
    }
    return out.toByteArray();
}

std::string SftpFileAttributes::toPermissionsString() const {
    char letter = '-';
    switch (type_) {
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
    return letter + (permissions_ ? permissions_->asFileModesString() : std::string("---------"));
}

std::string SftpFileAttributes::typeToLogString() const {
    switch (type_) {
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
            return "type-" + std::to_string(type_);
    }
}

std::string SftpFileAttributes::toLogString() const {
    std::string text = "[type=" + typeToLogString();
    if (size_) text += " size=" + size_->toString();
    if (permissions_) text += " perms=" + toPermissionsString();
    if (auto owner = bestUsernameOr()) text += " owner=" + *owner;
    if (auto group = bestGroupOr()) text += " group=" + *group;
    if (modifiedTime_) text += " mtime=" + modifiedTime_->toString();
    if (accessTime_) text += " atime=" + accessTime_->toString();
    if (createTime_) text += " ctime=" + createTime_->toString();
    return text + "]";
}

}  // namespace common::sftp
