#pragma once
// The open, end-of-file and close state of one channel as one value: its phase and the facts of
// both handshakes (RFC 4254 sections 5.1 and 5.3), with the transitions that may change them.
// What may follow what is decided here and nowhere else.
//
// Not thread-safe: ChannelNG keeps one under its channel lock and, after every transition,
// publishes a packed copy (pack/unpack) for readers that must not take that lock.
#include <cstdint>

namespace brenlow::ssh {

class ChannelLifecycle {
public:
    // The values are ChannelNG's CHANNEL_NEW, CHANNEL_OPEN and CHANNEL_CLOSING.
    enum class Phase : std::uint8_t { NEW = 0, OPEN = 1, CLOSING = 2 };

    // ---- Open.
    // NEW -> OPEN, confirmed. platform::IllegalStateException "Duplicate channel open
    // confirmation" from any other phase: a channel closed before its confirmation stays closed.
    void confirmOpen();

    // ---- End of file.
    // Our EOF: once, only while open and before our close. True: it goes out now.
    bool sendEOF() noexcept;
    // The peer's EOF as it arrives: once, while open or closing and before the peer's CLOSE (no
    // message may follow a CLOSE). False: a protocol violation.
    bool receiveEOF() noexcept;
    // The peer's end of data recorded outside the handshake (a forwarding channel whose peer
    // closed). False when it was already recorded.
    bool markRemoteEOF() noexcept;
    // The peer's EOF processed, after every byte it sent before it.
    void deliverEOF() noexcept;

    // ---- Close.
    // The peer's CLOSE as it arrives: once, while open or closing. False: a protocol violation.
    bool receiveClose() noexcept;
    // The peer's CLOSE recorded when it is processed; it normally arrived through receiveClose.
    // False when it was already recorded.
    bool markReceivedClose() noexcept;
    // Our close decision, once. While its closing notifications run, a completion is deferred
    // (see beginCompletion). False: it was decided before.
    bool beginClose() noexcept;
    // The closing notifications are over: the phase is CLOSING. True: a completion was deferred
    // while they ran and must now be started again.
    bool closingNotified() noexcept;
    // A closing notification failed: the phase stays as it was. True as for closingNotified.
    bool closingNotificationFailed() noexcept;
    // Claims the close completion. False when it was claimed before, or while our closing
    // notifications still run (the completion is then owed to closingNotified).
    bool beginCompletion() noexcept;
    // The completion's notifications failed: a later completion may claim it again.
    void completionFailed() noexcept;
    void completionDone() noexcept;
    // Claims the close future's one completion (by the close or by a failed open).
    bool takeCloseFuture() noexcept;

    // ---- The cache exists, so cache readers need not make it.
    void cacheMade() noexcept { cacheReady_ = true; }

    // ---- Facts.
    Phase phase() const noexcept { return phase_; }
    bool isOpen() const noexcept { return phase_ == Phase::OPEN; }
    bool isClosing() const noexcept { return phase_ == Phase::CLOSING; }
    // Closing, or completed (a close on a dead connection completes without the closing phase).
    bool isClosed() const noexcept { return isClosing() || completedClose_; }
    bool isConfirmed() const noexcept { return confirmed_; }
    bool isLocalEOF() const noexcept { return localEOF_; }
    bool isRemoteEOF() const noexcept { return remoteEOF_; }
    bool isEOFDelivered() const noexcept { return eofDelivered_; }
    bool isSentClose() const noexcept { return sentClose_; }
    bool isReceivedClose() const noexcept { return receivedClose_; }
    bool isCompletedClose() const noexcept { return completedClose_; }
    bool isCacheReady() const noexcept { return cacheReady_; }

    // Data and extended data may arrive: confirmed, open or closing (our CLOSE may cross the
    // peer's data), and neither the peer's EOF nor its CLOSE came first.
    bool acceptsData() const noexcept;
    // The peer may adjust our send window once it has confirmed the channel.
    bool acceptsWindowAdjust() const noexcept;
    // Channel requests and replies may still go out: our CLOSE is not queued yet (the closing
    // notifications run before it is, so what they send precedes it) and the close has not
    // completed.
    bool acceptsOutgoingRequests() const noexcept { return !completedClose_ && (!sentClose_ || notifyingClosing_); }
    // Nothing more may be sent: our EOF went out or the channel is closed.
    bool sendingEnded() const noexcept { return localEOF_ || isClosed(); }

    std::uint32_t pack() const noexcept;
    static ChannelLifecycle unpack(std::uint32_t bits) noexcept;

private:
    Phase phase_ = Phase::NEW;
    bool confirmed_ = false;
    bool localEOF_ = false;
    bool remoteEOF_ = false;
    bool eofDelivered_ = false;
    bool sentClose_ = false;
    bool receivedClose_ = false;
    bool notifyingClosing_ = false;
    bool completionOwed_ = false;
    bool completionStarted_ = false;
    bool completedClose_ = false;
    bool closeFutureTaken_ = false;
    bool cacheReady_ = false;
};

}  // namespace brenlow::ssh
