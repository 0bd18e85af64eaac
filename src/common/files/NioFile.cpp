/*
 * Carries out file operations on the local file system and, when the sandbox flag is set, keeps
 * them below a root directory. An operation first gets a Checked value for its path, either from a
 * kernel lookup below the root's open directory or by resolving links step by step and comparing
 * elements, and then makes its platform call on the checked location. Under a sandbox, failures
 * are rebuilt so that they carry the client's text instead of host paths. Kernel answers are
 * remembered per thread and per object, and stand only while the check scope and the change count
 * are those they were read under.
 */
#include "common/files/NioFile.h"

#include <array>
#include <exception>

#include "common/files/NioFileRandomAccess.h"
#include "common/files/NioFileVolume.h"
#include "common/files/PathCheckScope.h"
#include "common/files/TextHash.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/PosixPermissions.h"
#include "platform/Errors.h"

namespace common::files {

namespace fs = std::filesystem;
using common::permissions::PermissionDeniedException;
using common::sftp::PosixPermissions;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpFileAttributesBuilder;

namespace {

// Bounds how many dangling links toCanonicalDestination() follows by hand, so that a long chain
// ends in a failure instead of deeper recursion.
constexpr int MAX_LINK_STEPS = 32;

constexpr std::int64_t SSH_FXF_READ = 0x00000001;
constexpr std::int64_t SSH_FXF_WRITE = 0x00000002;
constexpr std::int64_t SSH_FXF_APPEND = 0x00000004;
constexpr std::int64_t SSH_FXF_CREAT = 0x00000008;
constexpr std::int64_t SSH_FXF_TRUNC = 0x00000010;
constexpr std::int64_t SSH_FXF_EXCL = 0x00000020;
constexpr std::int64_t SSH_FXF_TEXT = 0x00000040;

// Most paths are already absolute and normal, and normalising costs more than looking.
fs::path absoluteNormal(const fs::path& path) {
    if (platform::isAbsoluteNormal(path.native())) return path;
    fs::path p = fs::absolute(path).lexically_normal();
    // A trailing slash leaves an empty last element: /srv/a/ becomes /srv/a here. Without this one
    // directory would have two texts, and the comparisons of path_ as text would miss.
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p;
}

// False for "/", which is its own parent, and for a bare relative name. Code that climbs towards
// the root stops on this.
bool hasParent(const fs::path& p) {
    return p.has_filename() && p.has_parent_path() && p.parent_path() != p;
}

// Compares whole elements, so /srv/rootx is not within /srv/root.
bool isWithin(const fs::path& candidate, const fs::path& root) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;
        // Running out of elements means outside: /srv has "/" and "srv", but /srv/root asks for a
        // third. A path equal to the root counts as within.
        if (c == candidate.end() || *c != *r) return false;
    }
    return true;
}

// Missing paths become a file-not-found failure carrying the missing path's text.
template <typename Call>
auto translated(Call call) -> decltype(call()) {
    try {
        return call();
    } catch (const platform::NoSuchFileException& e) {
        throw platform::FileNotFoundException(e.getFile());
    }
}

// What went wrong, without the path it went wrong at: that path may lie outside the root.
std::string reasonOf(const std::exception& e) {
    // The reason alone is used for this kind, as it holds its paths in separate fields. When the
    // system gave no reason, the kind of failure supplies the words.
    if (auto* failure = dynamic_cast<const platform::FileSystemException*>(&e)) {
        if (!failure->getReason().empty()) return failure->getReason();
        if (dynamic_cast<const platform::NoSuchFileException*>(&e)) return "No such file or directory";
        return "I/O failure";
    }
    // The text of this kind is itself a path, so a fixed phrase takes its place.
    if (dynamic_cast<const platform::FileNotFoundException*>(&e)) return "No such file or directory";
    return e.what();
}

constexpr std::string_view OUTSIDE = "You cannot access paths outside of the sandbox. The path ";

// Moves the count when the call that holds it ends, whether the change went through or not.
class Changing {
public:
    Changing() = default;
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
    // The count moves after the platform call, so answers read before or during the change, the
    // calling method's own check included, stop standing.
    ~Changing() { PathCheckScope::noteChange(); }
};

// A kernel answer about a path below a root, as one thread remembers it for the next files it
// builds (the few a request builds for one path).
struct RememberedLookup {
    // Used for identity only: it is compared by address, never dereferenced, and does not keep the
    // descriptor alive.
    const platform::DirectoryDescriptor* directory = nullptr;
    std::string root;
    std::string relative;
    bool found = false;
    std::optional<platform::FileStatus> status;
    // The change count and the check scope the answer was read under. The default scope of 0 never
    // matches in stillStands(), so an unused slot is never a hit.
    std::uint64_t changes = 0;
    std::uint64_t scope = 0;
};

struct RememberedLookups {
    static constexpr std::size_t SIZE = 8;
    std::array<RememberedLookup, SIZE> entries;
    // The slot the next new path overwrites. Updating a path already held does not move it.
    std::size_t next = 0;
};

// One set per thread, so no lock is needed. A pointer from rememberedLookup() points into this
// array and keeps its contents only until the same thread remembers another lookup.
thread_local RememberedLookups rememberedLookups;

// An answer read at change count 7 in scope 3 holds while both numbers are still current; one
// change (count 8) or another scope ends it. A scope of 0 marks an answer that must not be reused.
bool stillStands(std::uint64_t changes, std::uint64_t scope) {
    return scope != 0 && scope == PathCheckScope::current() && changes == PathCheckScope::changes();
}

const RememberedLookup* rememberedLookup(const platform::DirectoryDescriptor& directory, const std::string& root,
                                         const std::string& relative) {
    for (const RememberedLookup& entry : rememberedLookups.entries)
        if (stillStands(entry.changes, entry.scope) && entry.directory == &directory && entry.relative == relative &&
            entry.root == root)
            return &entry;
    return nullptr;
}

void rememberLookup(RememberedLookup entry) {
    RememberedLookups& all = rememberedLookups;
    // The same path replaces its old answer, stale or not, so a path never takes up two slots and
    // a search cannot meet an outdated twin.
    for (RememberedLookup& old : all.entries) {
        if (old.directory == entry.directory && old.relative == entry.relative && old.root == entry.root) {
            old = std::move(entry);
            return;
        }
    }
    all.entries[all.next] = std::move(entry);
    // Wraps from 7 to 0, so a ninth path takes the place of the first.
    all.next = (all.next + 1) % RememberedLookups::SIZE;
}

platform::FileTimeSpec toSpec(const common::sftp::FileTime& t) {
    return {t.getEpochSecond(), static_cast<std::int64_t>(t.getNano())};
}

common::sftp::FileTime toFileTime(const platform::FileTimeSpec& t) {
    return common::sftp::FileTime::ofEpochSecond(t.seconds, t.nanos);
}

// Size, mode, ids and times come from the one status given, so they belong to the same moment.
// Only the user and group names need lookups of their own.
SftpFileAttributes attributesFrom(const platform::FileStatus& status) {
    int type = SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN;
    switch (status.type) {
        case platform::FileType::SYMLINK:
            type = SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK;
            break;
        case platform::FileType::OTHER:
            type = SftpFileAttributes::SSH_FILEXFER_TYPE_SPECIAL;
            break;
        case platform::FileType::DIRECTORY:
            type = SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
            break;
        case platform::FileType::REGULAR:
            type = SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR;
            break;
    }
    auto builder = SftpFileAttributesBuilder::ofType(type, std::string("UTF-8"));
    builder.withSize(common::util::UnsignedInteger64(status.size));
    builder.withPermissions(
        PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(static_cast<std::int32_t>(status.mode)).build());
    builder.withUid(static_cast<std::int32_t>(status.uid));
    builder.withGid(static_cast<std::int32_t>(status.gid));
    builder.withUsername(platform::userNameOf(status.uid));
    builder.withGroup(platform::groupNameOf(status.gid));
    builder.withLastAccessTime(toFileTime(status.accessTime));
    builder.withLastModifiedTime(toFileTime(status.modifiedTime));
    return builder.build();
}

}  // namespace

// Without a separate client text, the host path itself is what messages show.
NioFile::NioFile(const fs::path& path, NioFileFactory factory, const fs::path& home, bool sandbox)
    : NioFile(path, path.string(), std::move(factory), home, sandbox) {}

// Resolves a client's text against the home. With home /srv/u, "a" names /srv/u/a, "" names the
// home and is shown as ".", and "/etc" replaces the home entirely when joined. It is then up to
// the sandbox check in the constructor this delegates to whether such a path is accepted.
NioFile::NioFile(const std::string& path, NioFileFactory factory, const fs::path& home, bool sandbox)
    : NioFile(absoluteNormal(home) / fs::path(path), path.empty() ? std::string(".") : path, std::move(factory), home,
              sandbox) {}

NioFile::NioFile(const fs::path& path, std::string display, NioFileFactory factory, const fs::path& home, bool sandbox)
    : path_(absoluteNormal(path)),
      home_(absoluteNormal(home)),
      factory_(std::move(factory)),
      sandbox_(sandbox),
      display_(std::move(display)) {
    // When neither branch below yields a root, for instance because the home does not exist yet,
    // root_ stays empty and canonicalHome() works it out anew at each check.
    if (sandbox_) {
        // The factory's root is worked out once for all its files; another home is looked up here.
        if (factory_.isSandbox() && absoluteNormal(factory_.getHome()) == home_) {
            try {
                if (auto root = factory_.sandboxRoot()) {
                    root_ = root->canonical;
                    rootDirectory_ = root->directory;
                }
            } catch (const platform::IOException& e) {
                throw PermissionDeniedException("The sandbox root could not be canonicalized: " + reasonOf(e));
            }
        } else if (platform::fileStatus(home_, true)) {
            // Only the root's path is known here, not an open directory, so checkWithoutLinks()
            // has no answer for this object and its checks resolve links step by step.
            root_ = canonicalHome();
        }
    }
    // The entry itself is checked, not where a final link leads: a link to outside the root is
    // still a name in it that can be listed, looked at, renamed and removed. Its status is read
    // so that an entry that cannot even be looked at is refused here (the kernel's lookup of a
    // path without links has read it already).
    Checked checked = checkSandboxEntry(path_);
    if (!checked.found && !checked.missing)
        named([&] { (void)platform::fileStatus(checked.entry, false, checked.beneath()); });
    else if (checked.scope)
        recent_ = std::move(checked);
}

// Builds a file derived from another one. Root and open directory are taken over, which saves
// resolving the home for each child, but the new path gets its own check, because a child's text
// may hold ".." or be absolute.
NioFile::NioFile(const fs::path& path, std::string display, const NioFile& relative)
    : path_(absoluteNormal(path)),
      home_(relative.home_),
      factory_(relative.factory_),
      sandbox_(relative.sandbox_),
      root_(relative.root_),
      rootDirectory_(relative.rootDirectory_),
      display_(std::move(display)) {
    Checked checked = checkSandboxEntry(path_);
    if (!checked.found && !checked.missing)
        named([&] { (void)platform::fileStatus(checked.entry, false, checked.beneath()); });
    else if (checked.scope)
        recent_ = std::move(checked);
}

// recent_ is left out, so a copy makes its own check at its first operation.
NioFile::NioFile(const NioFile& other)
    : AbstractFile(other),
      path_(other.path_),
      home_(other.home_),
      factory_(other.factory_),
      sandbox_(other.sandbox_),
      root_(other.root_),
      rootDirectory_(other.rootDirectory_),
      display_(other.display_) {}

NioFile& NioFile::operator=(const NioFile& other) {
    if (this == &other) return *this;
    path_ = other.path_;
    home_ = other.home_;
    factory_ = other.factory_;
    sandbox_ = other.sandbox_;
    root_ = other.root_;
    rootDirectory_ = other.rootDirectory_;
    display_ = other.display_;
    // The old answer describes the path held before the assignment; keeping it would answer for
    // the wrong file.
    recent_.reset();
    return *this;
}

// Gives the part of a path below the root, with an empty path for the root itself. Both the
// resolved root and the home as spelled are tried: if home /data/u is a link to /mnt/u, then
// /data/u/a and /mnt/u/a both give "a".
std::optional<fs::path> NioFile::relativeToRoot(const fs::path& path) const {
    // Both sides are absolute and normal, so whole elements compare as text.
    for (const fs::path* base : {root_ ? &*root_ : nullptr, &home_}) {
        if (!base) continue;
        if (auto below = platform::normalPathBelow(path.native(), base->native())) return fs::path(*below);
    }
    return std::nullopt;
}

// Asks the kernel about the path below the root's open directory. An empty result means "no
// answer", never a refusal: there may be no open root, the path may not lie textually below it, or
// the kernel may be unsure. Callers must then go on to the full check, which alone decides whether
// to refuse.
std::optional<NioFile::Checked> NioFile::checkWithoutLinks(const fs::path& path) const {
    if (!root_ || !rootDirectory_) return std::nullopt;
    // The constructors have already normalised path_, so being passed that very member saves the
    // work.
    const fs::path p = &path == &path_ ? path_ : absoluteNormal(path);
    std::optional<fs::path> relative = relativeToRoot(p);
    if (!relative) return std::nullopt;
    // Read before the lookup, so that a change made while it runs makes its answer stale.
    const std::uint64_t changes = PathCheckScope::changes();
    const std::uint64_t scope = PathCheckScope::current();
    fs::path destination = relative->empty() ? *root_ : *root_ / *relative;
    if (const RememberedLookup* known =
            scope ? rememberedLookup(*rootDirectory_, root_->native(), relative->native()) : nullptr) {
        Checked checked{destination, destination, *root_, known->found, !known->found, known->status};
        checked.changes = known->changes;
        checked.scope = known->scope;
        return checked;
    }
    // Missing, the kernel met no link before the element that is absent, and the path holds no
    // "..": it is as canonical as its deepest existing ancestor, followed by the rest.
    platform::FileStatus status;
    platform::BeneathLookup lookup = platform::lookUpBeneath(*rootDirectory_, *relative, &status);
    if (lookup == platform::BeneathLookup::UNSURE) return std::nullopt;
    const bool found = lookup == platform::BeneathLookup::FOUND;
    Checked checked{destination, destination, *root_, found, !found};
    if (found) checked.status = status;
    checked.changes = changes;
    checked.scope = scope;
    // Outside a scope nothing is remembered, and each call asks the kernel again.
    if (scope)
        rememberLookup(RememberedLookup{rootDirectory_.get(), root_->native(), relative->native(), found,
                                        checked.status, changes, scope});
    return checked;
}

// Null when there is no answer or it no longer stands. The pointer leads into recent_, so callers
// copy what it points at.
const NioFile::Checked* NioFile::recentCheck() const {
    if (!recent_ || !stillStands(recent_->changes, recent_->scope)) return nullptr;
    return &*recent_;
}

// A kernel answer is the same for both checks: without a link on the way, the entry is where
// the path leads.
NioFile::Checked NioFile::checkSelf() const {
    if (const Checked* recent = recentCheck()) return *recent;
    return checkSandbox(path_);
}

NioFile::Checked NioFile::checkSelfEntry() const {
    if (const Checked* recent = recentCheck()) return *recent;
    return checkSandboxEntry(path_);
}

// Turns a host path from a failure into text the client may see. The file's own path and the other
// file's path give the texts they were named by; with root /srv/u, /srv/u/a/b gives "a/b". A path
// outside the root falls through to this file's own text, so it never surfaces. Empty means the
// failure named no path and stays empty.
std::string NioFile::shown(const std::string& host, const NioFile* other) const {
    if (host.empty()) return host;
    if (host == path_.string()) return display_;
    if (other && host == other->path_.string()) return other->display_;
    if (auto relative = relativeToRoot(absoluteNormal(fs::path(host))))
        return relative->empty() ? "." : relative->string();
    return display_;
}

template <typename Call>
auto NioFile::named(Call call, const NioFile* other) const -> decltype(call()) {
    // Without a sandbox the client sees host paths anyway, so failures pass through unchanged.
    if (!sandbox_) return call();
    // The specific kinds are caught ahead of FileSystemException: the first matching handler wins,
    // and the general one would rebuild them without the type that callers tell them apart by. A
    // new specific kind needs its handler above the general one too.
    try {
        return call();
    } catch (const platform::NoSuchFileException& e) {
        throw platform::NoSuchFileException(shown(e.getFile(), other), shown(e.getOtherFile(), other), e.getReason());
    } catch (const platform::AccessDeniedException& e) {
        throw platform::AccessDeniedException(shown(e.getFile(), other), shown(e.getOtherFile(), other), e.getReason());
    } catch (const platform::FileAlreadyExistsException& e) {
        throw platform::FileAlreadyExistsException(shown(e.getFile(), other), shown(e.getOtherFile(), other),
                                                   e.getReason());
    } catch (const platform::DirectoryNotEmptyException& e) {
        throw platform::DirectoryNotEmptyException(shown(e.getFile(), other), shown(e.getOtherFile(), other),
                                                   e.getReason());
    } catch (const platform::NotDirectoryException& e) {
        throw platform::NotDirectoryException(shown(e.getFile(), other), shown(e.getOtherFile(), other), e.getReason());
    } catch (const platform::FileSystemException& e) {
        throw platform::FileSystemException(shown(e.getFile(), other), shown(e.getOtherFile(), other), e.getReason());
    } catch (const platform::FileNotFoundException& e) {
        // This kind carries its path as the message. An empty message has no path to replace, so
        // the exception goes on as it is.
        const std::string text = e.what();
        if (text.empty()) throw;
        throw platform::FileNotFoundException(shown(text, other));
    }
}

// A home that does not exist is returned as spelled, since a real path can be asked only for
// something that is there. A failure to look becomes a refusal, as nothing can be checked without
// a root.
fs::path NioFile::canonicalHome() const {
    if (root_) return *root_;
    try {
        if (platform::fileStatus(home_, true)) return platform::realPath(home_);
        return home_;
    } catch (const platform::IOException& e) {
        throw PermissionDeniedException("The sandbox root could not be canonicalized: " + reasonOf(e));
    }
}

// Works out where a path leads even when its last elements do not exist. If /srv/u is a link to
// /mnt/u and "new" is missing, /srv/u/new/f climbs to /srv/u, resolves that to /mnt/u and puts the
// names back, giving /mnt/u/new/f. A sandbox check needs this for files about to be created, whose
// parents may be links.
fs::path NioFile::toCanonicalDestination(const fs::path& path, int depth) const {
    if (depth > MAX_LINK_STEPS)
        throw platform::FileSystemException(path.string(), {}, "Too many levels of symbolic links");
    fs::path p = absoluteNormal(path);
    auto status = platform::fileStatus(p, false);
    if (!status || status->type != platform::FileType::SYMLINK) {
        if (status) return platform::realPath(p);
        if (!hasParent(p)) return p;
        // The depth stays the same here because it counts links; climbing shortens the path and so
        // ends by itself.
        return (toCanonicalDestination(p.parent_path(), depth) / p.filename()).lexically_normal();
    }
    try {
        return platform::realPath(p);
    } catch (const platform::NoSuchFileException&) {
        // A dangling link: follow its stored target by hand, one level at a time.
        fs::path target(platform::readSymbolicLink(p));
        // A relative target counts from the link's own directory: /srv/u/l storing "../x" goes on
        // with /srv/x.
        fs::path next = target.is_absolute() || !hasParent(p) ? target : p.parent_path() / target;
        return toCanonicalDestination(next.lexically_normal(), depth + 1);
    }
}

// Checks where a path leads. The result keeps two locations: destination, with every link
// followed, and entry, the last name itself inside its resolved directory. For a link /srv/u/l to
// /srv/u/d these are /srv/u/d and /srv/u/l; without a final link they are equal. Operations on
// content use the first, operations on names the second.
NioFile::Checked NioFile::checkSandbox(const fs::path& path) const {
    if (!sandbox_) return Checked{path, path, std::nullopt};
    if (auto checked = checkWithoutLinks(path)) return *checked;
    fs::path root = canonicalHome();
    const std::string prefix = std::string(OUTSIDE) + shown(path.string());
    fs::path destination;
    fs::path entry;
    try {
        destination = toCanonicalDestination(path, 0);
        entry = destination;
        fs::path p = absoluteNormal(path);
        auto status = platform::fileStatus(p, false);
        if (status && status->type == platform::FileType::SYMLINK && hasParent(p))
            entry = toCanonicalDestination(p.parent_path(), 0) / p.filename();
    } catch (const std::exception& e) {
        // A path that cannot be resolved is refused, because it has not been shown to lie inside
        // the root.
        throw PermissionDeniedException(prefix + " could not be validated: " + reasonOf(e));
    }
    // Where it leads is not named: that would tell the client about what lies outside.
    if (!isWithin(destination, root)) throw PermissionDeniedException(prefix + " leads outside it.");
    return Checked{destination, entry, root};
}

// Checks the name instead of what it leads to. A link below the root that points at /etc passes
// here, so it can be renamed or removed, while checkSandbox() refuses the same path.
NioFile::Checked NioFile::checkSandboxEntry(const fs::path& path) const {
    if (!sandbox_) return Checked{path, path, std::nullopt};
    if (auto checked = checkWithoutLinks(path)) return *checked;
    fs::path p = absoluteNormal(path);
    std::optional<platform::FileStatus> status;
    try {
        status = platform::fileStatus(p, false);
    } catch (const platform::IOException&) {
        // Not even its status can be read; the full check reports why.
    }
    // Only a final link makes the two checks differ, so any other path gets the full one.
    if (!status || status->type != platform::FileType::SYMLINK || !hasParent(p)) return checkSandbox(path);
    fs::path root = canonicalHome();
    fs::path entry;
    try {
        entry = toCanonicalDestination(p.parent_path(), 0) / p.filename();
    } catch (const std::exception& e) {
        throw PermissionDeniedException(std::string(OUTSIDE) + shown(path.string()) +
                                        " could not be validated: " + reasonOf(e));
    }
    // A link found in the root's own place is refused as well: it would stand for the root and not
    // for a name in it.
    if (!isWithin(entry, root) || entry == root)
        throw PermissionDeniedException(std::string(OUTSIDE) + shown(path.string()) + " leads outside it.");
    // The link is never followed from here: the calls work on the entry through its checked
    // parent, without following a final link.
    return Checked{entry, entry, root};
}

// Gives setAttributes() and getVolume() a sandbox refusal in the form of an access failure, with
// the refusal's text as its reason.
NioFile::Checked NioFile::checkSandboxAsAccess() const {
    try {
        return checkSelf();
    } catch (const PermissionDeniedException& e) {
        throw platform::AccessDeniedException(shown(path_.string()), {}, e.what());
    }
}

bool NioFile::exists() const {
    Checked c = checkSelf();
    // Either flag set means the kernel has answered. Both are false when the path was resolved
    // step by step or there is no sandbox; then the file system must still be asked. The methods
    // below rest on the same rule.
    if (c.found || c.missing) return c.found;
    return named([&] { return platform::fileStatus(c.destination, true, c.beneath()).has_value(); });
}

// Looks at the entry, so a dangling link exists here although exists() says no.
bool NioFile::existsNoFollowLinks() const {
    Checked c = checkSelfEntry();
    if (c.found || c.missing) return c.found;
    return named([&] { return platform::fileStatus(c.entry, false, c.beneath()).has_value(); });
}

bool NioFile::isDirectory() const {
    Checked c = checkSelf();
    if (c.missing) return false;
    // A status is there only when the kernel lookup found the path and met no link, so it
    // describes the destination as well.
    if (c.status) return c.status->type == platform::FileType::DIRECTORY;
    auto status = named([&] { return platform::fileStatus(c.destination, true, c.beneath()); });
    return status && status->type == platform::FileType::DIRECTORY;
}

bool NioFile::isFile() const {
    Checked c = checkSelf();
    if (c.missing) return false;
    if (c.status) return c.status->type == platform::FileType::REGULAR;
    auto status = named([&] { return platform::fileStatus(c.destination, true, c.beneath()); });
    return status && status->type == platform::FileType::REGULAR;
}

// For a path that does not exist, the parent directory answers: /srv/u/new counts as readable when
// /srv/u is. A destination without a parent counts as readable.
bool NioFile::isReadable() const {
    Checked c = checkSelf();
    return named([&] {
        if (c.found || (!c.missing && platform::fileStatus(c.destination, true, c.beneath())))
            return platform::isAccessible(c.destination, false);
        return !hasParent(c.destination) || platform::isAccessible(c.destination.parent_path(), false);
    });
}

// Follows isReadable() with write access asked for. For a missing file it thus tells whether the
// directory that would hold it can be written to, which creating the file needs.
bool NioFile::isWritable() const {
    Checked c = checkSelf();
    return named([&] {
        if (c.found || (!c.missing && platform::fileStatus(c.destination, true, c.beneath())))
            return platform::isAccessible(c.destination, true);
        return !hasParent(c.destination) || platform::isAccessible(c.destination.parent_path(), true);
    });
}

// Compares resolved locations, so the root is recognised under any spelling, and a link leading to
// it counts as the root too.
bool NioFile::isRoot() const {
    try {
        if (sandbox_) {
            // root_ is set whenever a recent answer stands: only checkWithoutLinks() gives one a
            // scope, and it does not answer without a root.
            if (const Checked* recent = recentCheck()) return recent->destination == *root_;
            if (auto checked = checkWithoutLinks(path_)) return checked->destination == *root_;
        }
        return canonicalHome() == toCanonicalDestination(path_, 0);
    } catch (const std::exception&) {
        // Falls back to comparing the texts when either side cannot be resolved.
        return path_ == home_;
    }
}

std::string NioFile::getName() const {
    return path_.filename().string();
}

std::string NioFile::getAbsolutePath() const {
    // Called for its refusal alone: a directory on the way may have become a link to outside since
    // this object was built.
    checkSelfEntry();
    return path_.string();
}

std::string NioFile::getCanonicalPath() const {
    Checked c = checkSelf();
    // Found by the kernel without a link, the path is its own real path.
    if (c.found) return c.destination.string();
    if (c.missing) throw platform::FileNotFoundException(display_);
    // The check also yields a destination for a path that does not exist, so returning that would
    // hide a missing file. Asking for the real path fails in that case.
    return named([&] { return translated([&] { return platform::realPath(path_).string(); }); });
}

SftpFileAttributes NioFile::getAttributes() const {
    Checked c = checkSelf();
    return named([&] {
        // What the path leads to must exist; a final link is then described itself.
        if (c.missing || (!c.found && !platform::fileStatus(c.destination, true, c.beneath())))
            throw platform::FileNotFoundException();
        auto status = c.status ? c.status : platform::fileStatus(c.entry, false, c.beneath());
        // Gone between the two looks.
        if (!status) throw platform::FileNotFoundException(path_.string());
        return attributesFrom(*status);
    });
}

// Describes a final link itself, and works for a dangling one, whose target getAttributes() would
// demand.
SftpFileAttributes NioFile::getAttributesNoFollowLinks() const {
    Checked c = checkSelfEntry();
    if (c.missing) throw platform::FileNotFoundException();
    return named([&] {
        auto status = c.status ? c.status : platform::fileStatus(c.entry, false, c.beneath());
        if (!status) throw platform::FileNotFoundException();
        return attributesFrom(*status);
    });
}

void NioFile::setAttributes(const SftpFileAttributes& attributes) const {
    Changing changing;
    Checked c = checkSandboxAsAccess();
    named([&] { setAttributesAt(c, attributes); });
}

// Applies the fields that are present in a fixed order: size, owner, group, permissions, times. A
// failing size ends the call before anything else is touched, whereas a failing owner or group is
// held back until the rest is done.
void NioFile::setAttributesAt(const Checked& c, const SftpFileAttributes& attributes) const {
    translated([&] {
        if (attributes.size()) {
            auto status = platform::fileStatus(c.destination, true, c.beneath());
            if (!status) throw platform::NoSuchFileException(path_.string());
            // A size that reads as negative is refused before any change is made, and one equal to
            // the current size makes no call at all.
            auto wanted = attributes.size()->longValue();
            if (wanted < 0) throw platform::FileSystemException(path_.string(), {}, "size out of range");
            if (wanted != status->size) platform::setSize(c.destination, wanted, c.beneath());
        }

        // An owner or group that cannot be set does not stop the permissions, but is reported.
        std::exception_ptr firstFailure;
        // Runs a step and keeps the first I/O failure, which is thrown again at the very end; a
        // second one is dropped. Failures of other kinds are not caught and end the call.
        auto attempt = [&](auto step) {
            try {
                step();
            } catch (const platform::IOException&) {
                if (!firstFailure) firstFailure = std::current_exception();
            }
        };
        attempt([&] {
            std::optional<std::uint32_t> uid;
            if (attributes.username()) {
                // A number that names no user is the id itself, as chown takes it.
                uid = platform::userIdOf(*attributes.username());
                // The name wins over the number, which serves only as a fallback: an unknown name
                // sent with uid 1001 sets 1001, and an unknown name alone fails.
                if (!uid && attributes.uid()) uid = static_cast<std::uint32_t>(*attributes.uid());
                if (!uid)
                    throw platform::FileSystemException(path_.string(), {}, "unknown user " + *attributes.username());
            } else if (attributes.uid()) {
                uid = static_cast<std::uint32_t>(*attributes.uid());
            }
            if (uid) platform::changeOwner(c.destination, uid, std::nullopt, c.beneath());
        });
        // The group is its own attempt, so it is still tried when the owner was refused. Name and
        // number rank as they do for the owner.
        attempt([&] {
            std::optional<std::uint32_t> gid;
            if (attributes.group()) {
                gid = platform::groupIdOf(*attributes.group());
                if (!gid && attributes.gid()) gid = static_cast<std::uint32_t>(*attributes.gid());
                if (!gid)
                    throw platform::FileSystemException(path_.string(), {}, "unknown group " + *attributes.group());
            } else if (attributes.gid()) {
                gid = static_cast<std::uint32_t>(*attributes.gid());
            }
            if (gid) platform::changeOwner(c.destination, std::nullopt, gid, c.beneath());
        });
        // This must follow the ownership changes: on POSIX systems chown may clear the set-user-ID
        // and set-group-ID bits, which would undo part of a mode set earlier.
        if (attributes.permissions())
            platform::changeMode(c.destination, static_cast<unsigned>(attributes.permissions()->asLong()), c.beneath());

        // Times go last: a size change would otherwise overwrite the modification time just set.
        std::optional<platform::FileTimeSpec> atime, mtime;
        if (attributes.accessTime()) atime = toSpec(*attributes.accessTime());
        if (attributes.modifiedTime()) mtime = toSpec(*attributes.modifiedTime());
        platform::setTimes(c.entry, atime, mtime, c.beneath());
        if (firstFailure) std::rethrow_exception(firstFailure);
    });
}

std::int64_t NioFile::length() const {
    Checked c = checkSelf();
    return named([&] {
        // The two wrappers work in turn: translated() makes a missing file a file-not-found
        // failure whose text is the host path, and named() outside it replaces that text with the
        // client's.
        return translated([&] {
            // Read afresh even when the check carries a status, so a remembered size is never
            // reported.
            auto status = platform::fileStatus(c.destination, true, c.beneath());
            if (!status) throw platform::NoSuchFileException(path_.string());
            return status->size;
        });
    });
}

namespace {

// The client's name of an entry below a file it named.
std::string childText(const std::string& parent, std::string_view child) {
    // "a" below "." stays "a", below "docs" it is "docs/a", and below "/" it is "/a" without a
    // doubled slash.
    if (parent.empty() || parent == ".") return std::string(child);
    return parent.back() == '/' ? parent + std::string(child) : parent + "/" + std::string(child);
}

// Entries looked at through the listed directory's own descriptor.
class ListedEntries : public DirectoryEntries {
public:
    explicit ListedEntries(platform::DirectoryListing listing) : listing_(std::move(listing)) {}
    const std::vector<std::string>& names() const override { return listing_.names(); }
    std::optional<SftpFileAttributes> attributesOf(const std::string& name) const override {
        // A name from the listing holds no "/", so it stays within the checked directory.
        auto status = listing_.entryStatus(name);
        if (!status) return std::nullopt;
        return attributesFrom(*status);
    }

private:
    // Owned by this object, so the names and what entryStatus() works through last as long as it
    // does.
    platform::DirectoryListing listing_;
};

}  // namespace

// Builds a full file for each entry, each with its own sandbox check. An entry whose check is
// refused throws from its constructor and so ends the whole listing.
std::vector<std::unique_ptr<AbstractFile>> NioFile::getChildren(int maximum) const {
    Checked c = checkSelf();
    std::vector<std::unique_ptr<AbstractFile>> children;
    for (const std::string& name : named([&] { return platform::listDirectory(c.destination, c.beneath()); })) {
        // Tested before adding, so a maximum of 2 lets two entries through and fails at the third.
        if (static_cast<std::int64_t>(children.size()) >= maximum)
            throw platform::IOException("Directory contains more than " + std::to_string(maximum) +
                                        " supported entries");
        children.push_back(std::make_unique<NioFile>(path_ / name, childText(display_, name), *this));
    }
    return children;
}

// Checks the directory once and builds no file per entry, which makes it cheaper than
// getChildren(). The limit is compared with the complete list of names, so a directory holding
// exactly the maximum passes.
std::unique_ptr<DirectoryEntries> NioFile::listEntries(int maximum) const {
    Checked c = checkSelf();
    auto listing = named([&] { return platform::DirectoryListing::open(c.destination, c.beneath()); });
    if (static_cast<std::int64_t>(listing.names().size()) > maximum)
        throw platform::IOException("Directory contains more than " + std::to_string(maximum) + " supported entries");
    return std::make_unique<ListedEntries>(std::move(listing));
}

// The child's text is joined as a path: ".." climbs and an absolute text replaces this path. The
// new file's constructor checks where that ends up.
std::unique_ptr<AbstractFile> NioFile::resolveFile(std::string_view child) const {
    checkSelfEntry();
    return std::make_unique<NioFile>(path_ / fs::path(std::string(child)), childText(display_, child), *this);
}

bool NioFile::createFolder() const {
    Changing changing;
    Checked c = checkSelf();
    return named([&] { return createFolderAt(c); });
}

bool NioFile::createFolderAt(const Checked& c) const {
    if (c.found) return false;
    // Taken only when the kernel itself reported the path missing below the open root. After a
    // step-by-step check the path's existence is still unknown and is asked for in the other
    // branch.
    if (c.missing && c.beneath()) {
        // Most often only the last element is missing, and one call makes it.
        try {
            platform::createDirectory(c.destination, c.beneath());
            return true;
        } catch (const platform::FileAlreadyExistsException&) {
            return false;  // made by another caller meanwhile: not by this one
        } catch (const platform::NoSuchFileException&) {
            // A directory on the way is missing too: the walk below makes each.
        } catch (const platform::NotDirectoryException&) {
            // The walk below names the element that is not a directory.
        }
    } else if (platform::fileStatus(c.destination, true, c.beneath())) {
        return false;
    }
    // Grows the path one element at a time: /srv/u/a/b is looked at as /srv, /srv/u, /srv/u/a and
    // then in full, and each level that is missing is created. The bare "/" has no file name and
    // is skipped.
    fs::path prefix;
    for (const fs::path& element : c.destination) {
        prefix /= element;
        if (!prefix.has_filename()) continue;
        // The kernel reached the root to answer, so the root and what holds it exist.
        if (c.missing && !isWithin(prefix, *c.root)) continue;
        // The open root directory can answer only for what lies within the root, so a prefix above
        // it is looked up by its plain path.
        auto status =
            platform::fileStatus(prefix, true, c.beneath() && isWithin(prefix, *c.root) ? c.beneath() : nullptr);
        if (status) continue;
        try {
            platform::createDirectory(prefix, c.beneath());
        } catch (const platform::FileAlreadyExistsException&) {
            // Another caller made it meanwhile; a non-directory shows up at the next element.
        }
    }
    return true;
}

bool NioFile::deleteFile(bool) const {
    Changing changing;
    Checked c = checkSelfEntry();
    // Tested before the removal. The result below is always true; a removal that fails leaves as
    // an exception.
    if (sandbox_ && isRoot()) throw PermissionDeniedException("You cannot delete the sandbox root directory.");
    named([&] { platform::removeEntry(c.entry, c.beneath()); });
    return true;
}

// The two-file operations need the other file's paths and checks, so a file of another
// implementation is turned away. The result refers to the argument and must not outlive it.
const NioFile& NioFile::asNioFile(const AbstractFile& file) {
    auto* nio = dynamic_cast<const NioFile*>(&file);
    if (!nio) throw platform::UnsupportedOperationException();
    return *nio;
}

void NioFile::moveTo(const AbstractFile& target) const {
    const NioFile& to = asNioFile(target);
    Changing changing;
    Checked from = checkSelfEntry();
    Checked dest = to.checkSelfEntry();
    // The target may belong to a sandbox of its own, so the source must be acceptable under that
    // root too. The result is dropped, as only a refusal matters.
    to.checkSandboxEntry(path_);
    // Passing the other file to named() lets a failure that mentions either path show each by the
    // text its client used.
    named([&] { translated([&] { platform::moveNoReplace(from.entry, dest.entry, from.beneath()); }); }, &to);
}

void NioFile::moveToReplacing(const AbstractFile& target) const {
    const NioFile& to = asNioFile(target);
    Changing changing;
    Checked from = checkSelfEntry();
    Checked dest = to.checkSelfEntry();
    // As in moveTo(), the source must also pass the target's sandbox.
    to.checkSandboxEntry(path_);
    // Both entries, not what a final link leads to: rename(2) replaces a link itself.
    named([&] { translated([&] { platform::moveReplacing(from.entry, dest.entry, from.beneath()); }); }, &to);
}

void NioFile::copyFrom(const AbstractFile& source) const {
    const NioFile& from = asNioFile(source);
    Changing changing;
    Checked self = checkSelf();
    // The source has to pass twice: under this file's root, whose result is used for reading, and
    // on the next line under its own.
    Checked src = checkSandbox(from.path_);
    from.checkSelf();
    named(
        [&] {
            translated([&] {
                platform::OpenOptions readOptions;
                readOptions.read = true;
                // The source is opened before the target is created, so a source that is missing
                // or unreadable leaves no empty target behind.
                platform::FileChannel in = platform::FileChannel::open(src.destination, readOptions, src.beneath());
                platform::OpenOptions writeOptions;
                writeOptions.write = true;
                // Makes opening fail when the target exists, so a copy never overwrites a file.
                writeOptions.createNew = true;
                platform::FileChannel out = platform::FileChannel::open(self.destination, writeOptions, self.beneath());
                std::array<std::uint8_t, 65536> buffer{};
                // Each pass writes exactly the bytes just read. With full reads, 150000 bytes take
                // three passes of 65536, 65536 and 18928, and a read of 0 or less ends the loop.
                for (std::int64_t n; (n = in.read(buffer)) > 0;)
                    out.write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
                out.close();
                in.close();
            });
        },
        &from);
}

void NioFile::linkFrom(std::string_view target) const {
    Changing changing;
    Checked self = checkSelf();
    // The factory resolves the text, so a relative target counts from its home and not from the
    // new link's directory, unlike the symbolic links below.
    auto file = factory_.getFile(target);
    const NioFile& to = asNioFile(*file);
    // Judged by where it leads: a symbolic link to outside the root is refused even though the
    // hard link would be made to the entry.
    Checked existing = to.checkSandbox(to.path_);
    named([&] { translated([&] { platform::createHardLink(self.entry, existing.entry, self.beneath()); }); }, &to);
}

// Checks where a symbolic link would lead before it is made and returns the text symlinkFrom()
// stores: the resolved host path for an absolute target, the text unchanged for a relative one.
std::string NioFile::checkLinkTarget(const std::string& text) const {
    if (!text.empty() && text.front() == '/') {
        auto file = factory_.getFile(text);
        const NioFile& to = asNioFile(*file);
        to.checkSandbox(to.path_);
        return to.path_.string();
    }
    // A relative target resolves against the link's own directory, so that is what is checked.
    fs::path linkDir = hasParent(path_) ? path_.parent_path() : path_;
    // For a link /srv/u/d/l and the text "../x" the file checked is /srv/u/x. The target's text
    // serves as its display, so a refusal quotes what the client sent.
    NioFile resolved(linkDir / fs::path(text), text, *this);
    resolved.checkSandbox(resolved.path_);  // where the new link leads, through any link on the way
    return text;
}

void NioFile::symlinkFrom(std::string_view target) const {
    Changing changing;
    Checked self = checkSelf();
    std::string stored = translated([&] { return checkLinkTarget(std::string(target)); });
    // The target text is the client's own: only the link's path is renamed.
    named([&] { translated([&] { platform::createSymbolicLink(self.entry, stored, self.beneath()); }); });
}

void NioFile::symlinkFromText(std::string_view target) const {
    Changing changing;
    Checked self = checkSelf();
    std::string text(target);
    // Called for its refusal only: the returned text, which may be a host path, is dropped, and
    // the client's own text is stored.
    translated([&] { checkLinkTarget(text); });
    named([&] { translated([&] { platform::createSymbolicLink(self.entry, text, self.beneath()); }); });
}

std::string NioFile::readSymbolicLink() const {
    Checked c = checkSelfEntry();
    return named([&] { return translated([&] { return platform::readSymbolicLink(c.entry, c.beneath()); }); });
}

std::unique_ptr<OpenFile> NioFile::open(const common::util::UnsignedInteger32& flags,
                                        const std::optional<common::util::UnsignedInteger32>& desiredAccess,
                                        std::vector<std::uint8_t> handle) const {
    Checked c = checkSelf();
    // Refused after the sandbox check, so a path outside the root is reported as such whatever
    // access was asked for.
    if (desiredAccess) throw platform::UnsupportedOperationException();
    // Flags 0x1A are WRITE, CREAT and TRUNC (0x02 + 0x08 + 0x10), which set write, create and
    // truncate below.
    std::int64_t f = flags.longValue();
    platform::OpenOptions options;
    options.write = (f & SSH_FXF_WRITE) != 0;
    options.read = (f & SSH_FXF_READ) != 0;
    options.append = (f & SSH_FXF_APPEND) != 0;
    options.truncate = (f & SSH_FXF_TRUNC) != 0;
    // EXCL means something only with CREAT: alone it opens what exists and creates nothing.
    if ((f & SSH_FXF_CREAT) && (f & SSH_FXF_EXCL))
        options.createNew = true;
    else if (f & SSH_FXF_CREAT)
        options.create = true;
    // Flags that name no access, such as 0 or TEXT alone, open the file for reading.
    if (!options.read && !options.write && !options.append) options.read = true;
    bool textMode = (f & SSH_FXF_TEXT) != 0;
    // Opening for writing may create or empty the file, which outdates remembered answers. A plain
    // read leaves the count alone, so the answers go on standing.
    std::optional<Changing> changing;
    if (options.write || options.append) changing.emplace();
    platform::FileChannel channel =
        named([&] { return platform::FileChannel::open(c.destination, options, c.beneath()); });
    // The open file gets its own copy of this object and so does not depend on how long the caller
    // keeps this one.
    return std::make_unique<NioFileRandomAccess>(std::move(channel), std::move(handle), flags,
                                                 std::make_shared<NioFile>(*this), textMode);
}

platform::FileChannel NioFile::getInputStream() const {
    Checked c = checkSelf();
    return named([&] {
        return translated([&] {
            platform::OpenOptions options;
            options.read = true;
            return platform::FileChannel::open(c.destination, options, c.beneath());
        });
    });
}

platform::FileChannel NioFile::getOutputStream(bool) const {
    // Creating or emptying the file happens in the open call itself, so the count moves once that
    // has returned or thrown.
    Changing changing;
    Checked c = checkSelf();
    return named([&] {
        return translated([&] {
            platform::OpenOptions options;
            options.write = true;
            options.create = true;
            options.truncate = true;
            return platform::FileChannel::open(c.destination, options, c.beneath());
        });
    });
}

std::unique_ptr<FileVolume> NioFile::getVolume() const {
    Checked c = checkSandboxAsAccess();
    // Built from the destination, so for a link the figures are those of the store holding what it
    // leads to.
    return std::make_unique<NioFileVolume>(c.destination, factory_);
}

// The path alone decides; home, sandbox and display text are ignored. hashCode() must go on using
// the same field, or equal files would get different hashes.
bool NioFile::equals(const AbstractFile& other) const noexcept {
    auto* nio = dynamic_cast<const NioFile*>(&other);
    return nio && nio->path_ == path_;
}

std::int32_t NioFile::hashCode() const noexcept {
    // Added as unsigned numbers, so a large hash wraps around instead of overflowing a signed
    // type, which would be undefined.
    return static_cast<std::int32_t>(31u + static_cast<std::uint32_t>(textHash(path_.string())));
}

}  // namespace common::files
