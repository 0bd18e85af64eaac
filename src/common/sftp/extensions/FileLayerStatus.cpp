/*
 * Turns file layer failures into SFTP status replies and gives extensions a file system pointer
 * that is never null. An extension catches a platform exception, passes it to fileLayerStatus with
 * the kinds it wants told apart, and sends the code and text it gets back. Kinds not asked for
 * become a plain SSH_FX_FAILURE but keep their text.
 */
#include "common/sftp/extensions/FileLayerStatus.h"

#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace common::sftp::extensions {

using common::sftp::SftpStatusException;
using common::sftp::server::StatusReply;

StatusReply fileLayerStatus(const std::exception_ptr& failure, FailureKinds kinds) {
    // Rethrowing a null exception_ptr is undefined behaviour, so a null one is answered here with
    // an empty text.
    if (!failure) return {SftpStatusException::SSH_FX_FAILURE, {}};
    // Most specific kinds first: most of them are platform::IOException kinds.
    try {
        // Rethrown so the handlers can choose by type. The first match wins, so a handler for a
        // base type must stay below those for its derived types.
        std::rethrow_exception(failure);
    } catch (const common::sftp::SftpStatusEventException& e) {
        // The exception brings its own status, so the requested kinds have no say here.
        return {e.getStatus(), e.what()};
    } catch (const common::sftp::server::InvalidHandleException& e) {
        return {kinds.invalidHandle ? SftpStatusException::SSH_FX_NO_SUCH_FILE : SftpStatusException::SSH_FX_FAILURE,
                e.what()};
    } catch (const common::sftp::server::FileExistsException& e) {
        return {
            kinds.alreadyExists ? SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS : SftpStatusException::SSH_FX_FAILURE,
            e.what()};
    } catch (const platform::FileAlreadyExistsException& e) {
        return {
            kinds.alreadyExists ? SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS : SftpStatusException::SSH_FX_FAILURE,
            e.what()};
    } catch (const common::permissions::PermissionDeniedException& e) {
        // Permission failures keep their own status whatever kinds the caller asked for.
        return {SftpStatusException::SSH_FX_PERMISSION_DENIED, e.what()};
    } catch (const platform::AccessDeniedException& e) {
        return {SftpStatusException::SSH_FX_PERMISSION_DENIED, e.what()};
    } catch (const platform::NoSuchFileException& e) {
        // A missing file thus gives SSH_FX_NO_SUCH_FILE for an extension that sets noSuchFile, and
        // SSH_FX_FAILURE for one like the hard link extension that leaves it false.
        return {kinds.noSuchFile ? SftpStatusException::SSH_FX_NO_SUCH_FILE : SftpStatusException::SSH_FX_FAILURE,
                e.what()};
    } catch (const platform::FileNotFoundException& e) {
        return {kinds.noSuchFile ? SftpStatusException::SSH_FX_NO_SUCH_FILE : SftpStatusException::SSH_FX_FAILURE,
                e.what()};
    } catch (const platform::UnsupportedOperationException& e) {
        return {kinds.unsupported ? SftpStatusException::SSH_FX_OP_UNSUPPORTED : SftpStatusException::SSH_FX_FAILURE,
                e.what()};
    } catch (const platform::Exception& e) {
        // Must remain the last handler, since it would swallow the specific kinds above.
        // Exceptions outside platform::Exception that match no handler leave the function.
        return {SftpStatusException::SSH_FX_FAILURE, e.what()};
    }
}

std::shared_ptr<common::sftp::server::AbstractFileSystem> sessionFileSystem(
    common::sftp::server::SftpSubsystem& subsystem) {
    auto fileSystem = subsystem.getFileSystem();
    // Callers dereference the result without a check, so a missing file system has to surface as
    // an exception they can answer.
    if (!fileSystem) throw platform::IOException("The user does not have access to a file system.");
    return fileSystem;
}

}  // namespace common::sftp::extensions
