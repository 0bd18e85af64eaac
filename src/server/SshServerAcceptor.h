#pragma once
// A listening TCP socket that gives every accepted connection its own server transport from the
// server context, on the context's socket engine. Admission (the IP policy and the connection
// limit) is the transport's: an accepted socket it refuses is closed before any byte is sent.
//
// Threads: listen on any thread once the engine has started; accepts run on the engine's accept
// threads. The context and its engine must outlive the acceptor's accepts.
#include <memory>

#include "brenlow/nio/ClientAcceptor.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace server {

class SshServerContext;

class SshServerAcceptor : public brenlow::nio::ClientAcceptor, public std::enable_shared_from_this<SshServerAcceptor> {
public:
    explicit SshServerAcceptor(SshServerContext& context) : context_(context) {}

    // Binds (port 0: a free port), listens and registers with the engine's accept threads;
    // answers the bound port. Throws platform::IOException.
    int listen(const platform::InetSocketAddress& address, int backlog = 50);
    // Closes the listening socket; connections already accepted go on.
    void close() noexcept;

protected:
    bool finishAccept(const std::shared_ptr<platform::SelectionKey>& key,
                      const std::shared_ptr<brenlow::nio::ListeningInterface>& listeningInterface) override;

private:
    SshServerContext& context_;
    std::shared_ptr<platform::ServerSocketChannel> socket_;
};

}  // namespace server
