#pragma once
// In-memory remote shells for the expect shell's tests: a channel that plays scripted output on a
// manual clock (a read that would wait moves the clock instead, so time limits pass in no real
// time), and a fake POSIX shell on it that answers the frames the expect shell types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/shell/ShellChannel.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "support/CapturedLog.h"

namespace client::shell::test {

class ScriptedChannel : public ShellChannel {
public:
    explicit ScriptedChannel(platform::ManualClock& clock) : clock_(clock) {}

    // Output that becomes readable `delay` ms after the output queued before it.
    void say(const std::string& text, std::int64_t delay = 0) {
        if (!text.empty()) queue(text, delay, false);
    }
    // End of stream after everything queued so far.
    void end(std::int64_t delay = 0) { queue("", delay, true); }

    std::int32_t read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) override {
        for (;;) {
            if (!items_.empty()) {
                auto& item = items_.front();
                if (item.at <= clock_.monotonicMillis()) {
                    if (item.eof) return READ_END_OF_STREAM;
                    const auto n = std::min({dest.size(), chunk, item.bytes.size() - item.offset});
                    std::copy_n(item.bytes.begin() + static_cast<std::ptrdiff_t>(item.offset), n, dest.begin());
                    item.offset += n;
                    if (item.offset == item.bytes.size()) items_.pop_front();
                    return static_cast<std::int32_t>(n);
                }
                if (deadline.isLimited() && clock_.monotonicMillis() + deadline.remainingMillis() < item.at) {
                    clock_.advance(deadline.remainingMillis());
                    return READ_TIMED_OUT;
                }
                clock_.set(item.at);
                continue;
            }
            if (closed) return READ_END_OF_STREAM;
            if (deadline.isLimited()) {
                clock_.advance(deadline.remainingMillis());
                return READ_TIMED_OUT;
            }
            ADD_FAILURE() << "a read without limit would wait for ever; typed so far:\n" << typed();
            return READ_END_OF_STREAM;
        }
    }

    void write(std::span<const std::uint8_t> data) override {
        if (closed) throw platform::IOException("Channel has been closed");
        std::string text(data.begin(), data.end());
        writes.push_back(text);
        if (onTyped) onTyped(text);
    }
    std::string getRemoteIdentification() override { return identification; }
    bool hasTerminal() override { return terminal; }

    std::string typed() const {
        std::string all;
        for (const auto& w : writes)
            all += w;
        return all;
    }

    std::function<void(const std::string&)> onTyped;
    std::vector<std::string> writes;
    // A remote shell on a terminal unless set false (then it reads a pipe).
    bool terminal = true;
    std::string identification = "SSH-2.0-OpenSSH_9.2p1 Debian-2";
    std::size_t chunk = 4096;
    bool closed = false;

private:
    struct Item {
        std::int64_t at;
        std::string bytes;
        std::size_t offset = 0;
        bool eof = false;
    };
    void queue(const std::string& text, std::int64_t delay, bool eof) {
        last_ = std::max(last_, clock_.monotonicMillis()) + delay;
        items_.push_back({last_, text, 0, eof});
    }

    platform::ManualClock& clock_;
    std::deque<Item> items_;
    std::int64_t last_ = 0;
};

// A POSIX shell behind a pseudo-terminal, as far as the expect shell sees one: it echoes typed
// lines, answers the marker test and the framed commands, and runs su and sudo dialogues.
class FakePosixShell {
public:
    struct Frame {
        std::string marker;  // the end marker the frame prints
        std::string command;
    };
    using Handler = std::function<void(FakePosixShell&, const Frame&)>;

    FakePosixShell(ScriptedChannel& channel, std::string user = "alice") : channel_(channel), users_{std::move(user)} {
        channel_.onTyped = [this](const std::string& text) { typed(text); };
        replies["uname"] = {"Linux\r\n", 0};
        replies["export SUDO_PROMPT=Password:"] = {"", 0};
    }

    void out(const std::string& text, std::int64_t delay = 0) { channel_.say(text, delay); }
    void finish(const Frame& f, int code, std::int64_t delay = 0) {
        out(f.marker + std::to_string(code) + "\r\n", delay);
        out(prompt());
    }
    std::string prompt() const { return users_.back() + "$ "; }
    const std::string& user() const { return users_.back(); }
    // su succeeded: the new user's shell runs inside the su frame until it exits.
    void enter(const std::string& user, const Frame& suFrame) {
        users_.push_back(user);
        suFrames_.push_back(suFrame);
    }

    // Splits a typed POSIX frame; an unexpected shape fails the test.
    static std::optional<Frame> parse(const std::string& text) {
        static const std::string head = "trap 'echo \"---END\"\"---;PROCESS=";
        static const std::string mid = ";EXITCODE=$?\"; trap - INT' INT; echo \"---BEG\"\"IN---\"; { ";
        if (!text.starts_with(head) || text.size() < head.size() + 32 + mid.size()) return std::nullopt;
        const auto hex = text.substr(head.size(), 32);
        if (text.compare(head.size() + 32, mid.size(), mid) != 0) return std::nullopt;
        const std::string tail =
            "\r}; __tolvane_rc=$?; trap - INT; echo \"---END\"\"---;PROCESS=" + hex + ";EXITCODE=$__tolvane_rc\"\r";
        if (!text.ends_with(tail)) return std::nullopt;
        const auto start = head.size() + 32 + mid.size();
        return Frame{"---END---;PROCESS=" + hex + ";EXITCODE=", text.substr(start, text.size() - tail.size() - start)};
    }

    struct Reply {
        std::string output;
        int code = 0;
    };
    std::map<std::string, Reply> replies;
    std::map<std::string, Handler> handlers;
    // Set by a handler that reads a line (a password) from the terminal; typed text goes there.
    std::function<void(const std::string&)> pendingInput;
    std::vector<std::string> commands;
    std::vector<std::string> inputs;
    bool echo = true;
    int interrupts = 0;

private:
    void typed(const std::string& text) {
        if (text == std::string(1, '\x03')) {
            ++interrupts;
            pendingInput = nullptr;
            out("^C\r\n");
            if (!runningFrames_.empty()) {
                finish(runningFrames_.back(), 130);
                runningFrames_.pop_back();
            }
            return;
        }
        if (pendingInput) {
            inputs.push_back(text);
            auto input = std::move(pendingInput);
            pendingInput = nullptr;
            input(text.ends_with("\r") ? text.substr(0, text.size() - 1) : text);
            return;
        }
        if (text == "\r") {
            out("\r\n" + prompt());
            return;
        }
        if (echo) out(echoOf(text));
        if (text == "echo \"---BEG\"\"IN---\"; echo \"$?\"\r") {
            out("---BEGIN---\r\n0\r\n" + prompt());
            return;
        }
        if (text == "exit\r" && !suFrames_.empty()) {
            users_.pop_back();
            auto f = suFrames_.back();
            suFrames_.pop_back();
            out("logout\r\n");
            finish(f, 0);
            return;
        }
        auto frame = parse(text);
        if (!frame) {
            ADD_FAILURE() << "unexpected typed text: " << text;
            return;
        }
        commands.push_back(frame->command);
        out("---BEGIN---\r\n");
        if (auto h = handlers.find(frame->command); h != handlers.end()) {
            runningFrames_.push_back(*frame);
            h->second(*this, *frame);
            return;
        }
        if (frame->command == "id -un") {
            out(user() + "\r\n");
            finish(*frame, 0);
            return;
        }
        if (auto r = replies.find(frame->command); r != replies.end()) {
            out(r->second.output);
            finish(*frame, r->second.code);
            return;
        }
        out("sh: 1: " + frame->command + ": not found\r\n");
        finish(*frame, 127);
    }
    static std::string echoOf(const std::string& text) {
        std::string e;
        for (char c : text) {
            if (c == '\r') {
                e += "\r\n";
            } else {
                e += c;
            }
        }
        return e;
    }

public:
    // A handler that ran to its end no longer waits for an interrupt.
    void done(const Frame& f) {
        auto it = std::find_if(runningFrames_.begin(), runningFrames_.end(),
                               [&](const Frame& r) { return r.marker == f.marker; });
        if (it != runningFrames_.end()) runningFrames_.erase(it);
    }

private:
    ScriptedChannel& channel_;
    std::vector<std::string> users_;
    std::vector<Frame> suFrames_;
    std::vector<Frame> runningFrames_;
};

// Records what the calling thread logs, "{}" filled in, while it lives.
using RecordedLog = test_support::CapturedLog;

}  // namespace client::shell::test
