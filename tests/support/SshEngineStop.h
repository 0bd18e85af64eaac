#pragma once
// For the end of a test program that served SSH clients: connections still closing hold tasks on
// the engine, and the engine's threads must end before the process's static objects go, or a late
// close would touch them after they are gone.
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/SshContext.h"
#include "client/SshClientContext.h"

namespace test_support {

inline void stopTheSshEngine() {
    client::SshClientContext::awaitClosingConnections(5000);
    brenlow::nio::SshEngine::getDefaultInstance().shutdownNow(false, 0);
    brenlow::ssh::SshContext::shutdown();
}

}  // namespace test_support
