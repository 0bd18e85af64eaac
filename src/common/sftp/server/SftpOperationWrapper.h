#pragma once
// A hook around every request operation: told when an operation starts and when it has ended
// (after its reply, whether or not it failed). The subsystem's list of wrappers is empty unless
// an embedding application adds one. Called on the thread running the operation; a wrapper's
// failure is logged and does not change the reply.
#include "common/sftp/server/SftpSubsystemOperation.h"

namespace common::ssh {
class Channel;
}

namespace common::sftp::server {

class SftpOperationWrapper {
public:
    virtual ~SftpOperationWrapper() = default;
    virtual void onStart(common::ssh::Channel& channel, SftpSubsystemOperation operation) = 0;
    virtual void onEnd(common::ssh::Channel& channel, SftpSubsystemOperation operation) = 0;
};

}  // namespace common::sftp::server
