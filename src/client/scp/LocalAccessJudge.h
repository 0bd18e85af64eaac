#pragma once
// What a transfer asks before it touches a local entry, for a caller that keeps some local
// objects out of every transfer. The transfer opens each entry itself (links and ".." resolved by
// the kernel once) and hands the judge the open descriptor, then reads or writes that
// descriptor only; a refusal is thrown (any exception) and fails the transfer.
//
// Threads: called on the transfer's thread.
#include <string>

#include "platform/LocalDescriptor.h"

namespace client::scp {

class LocalAccessJudge {
public:
    virtual ~LocalAccessJudge() = default;
    // Before the entry shown as `path` is opened or created.
    virtual void beforeOpening(const std::string& path) = 0;
    // An opened file or directory the transfer means to read (`writing` false) or to write into.
    virtual void judgeOpened(const platform::LocalDescriptor& entry, const std::string& path, bool writing) = 0;
    // An entry `name` of the opened directory `directory` that the transfer will create or
    // replace; whatever stands there now is not followed.
    virtual void judgeEntry(const platform::LocalDescriptor& directory, const std::string& name,
                            const std::string& path) = 0;
};

}  // namespace client::scp
