#pragma once
// The phase machine of one key exchange: whether the peer's KEXINIT may arrive, which algorithm
// messages the peer may send next, and the two NEWKEYS of the exchange.
//
// A monitor: every operation holds the state's own mutex for its whole run, and calls nothing
// outside. Lock order: the key-exchange component's lock and the transport's direction locks
// come before this one.
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace brenlow::ssh {

class KeyExchangeState {
public:
    enum class Phase { IDLE = 0, EXPECT_KEX_INIT = 1, EXPECT_ALGORITHM_MESSAGE = 2, EXPECT_NEWKEYS = 3 };
    // Step i accepts any message number of steps[i].
    using Steps = std::vector<std::vector<std::int32_t>>;

    KeyExchangeState() = default;
    KeyExchangeState(const KeyExchangeState&) = delete;
    KeyExchangeState& operator=(const KeyExchangeState&) = delete;

    // IDLE -> EXPECT_KEX_INIT when this side queues its KEXINIT; other phases are left alone.
    void start();
    // Whether the peer's KEXINIT may be processed now (IDLE or EXPECT_KEX_INIT).
    bool acceptKexInit() const;
    // The negotiation is done: expect `expected` in turn, both NEWKEYS flags cleared. With
    // `discardNext` the peer's next algorithm message is its wrong guess.
    void beginAlgorithm(Steps expected, bool discardNext);
    // True once, for the wrongly guessed message that is to be dropped.
    bool discardAlgorithmMessage();
    // Whether `messageNumber` is the peer's next algorithm message; accepting the last step
    // moves to EXPECT_NEWKEYS.
    bool acceptAlgorithmMessage(std::int32_t messageNumber);
    // True once per exchange, for the peer's NEWKEYS in EXPECT_NEWKEYS.
    bool acceptNewKeys();
    // This side's NEWKEYS has been written; any phase.
    void sentNewKeys();
    // Back to IDLE once both NEWKEYS are through; false and nothing changed otherwise.
    bool complete();

    Phase getPhase() const;
    std::int32_t getStep() const;
    bool isDiscardNext() const;
    bool isNewKeysReceived() const;
    bool isNewKeysSent() const;

    // The algorithm messages the peer sends for the named key exchange, this side being the
    // server when `serverRole`: group exchange, RSA, or a single reply/init for the rest.
    static Steps expectedMessages(std::string_view keyExchange, bool serverRole);
    static bool contains(std::span<const std::int32_t> numbers, std::int32_t number) noexcept;

private:
    mutable std::mutex mutex_;
    Phase phase_ = Phase::IDLE;
    Steps expected_;
    std::int32_t step_ = 0;
    bool discardNext_ = false;
    bool newKeysReceived_ = false;
    bool newKeysSent_ = false;
};

}  // namespace brenlow::ssh
