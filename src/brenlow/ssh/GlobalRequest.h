#pragma once
// One global request: its name, the connection it belongs to and one data array. Sending, the
// data is what follows the want-reply flag; after a SUCCESS reply it holds the reply's data.
// The data is guarded by the future's lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ssh/AbstractRequestFuture.h"

namespace brenlow::ssh {

class Connection;

class GlobalRequest : public common::ssh::AbstractRequestFuture {
public:
    GlobalRequest(std::string name, std::shared_ptr<Connection> connection,
                  std::optional<std::vector<std::uint8_t>> data)
        : name_(std::move(name)), connection_(std::move(connection)), data_(std::move(data)) {}

    const std::string& getName() const noexcept { return name_; }
    const std::shared_ptr<Connection>& getConnection() const noexcept { return connection_; }

    std::optional<std::vector<std::uint8_t>> getData() const {
        std::lock_guard lock(futureMutex());
        return data_;
    }
    void setData(std::optional<std::vector<std::uint8_t>> data) {
        std::lock_guard lock(futureMutex());
        data_ = std::move(data);
    }
    void complete(bool success) { done(success); }

    // The request's lock, held by a sender waiting for the reply and by the reply's handler.
    std::recursive_mutex& requestMutex() const noexcept { return futureMutex(); }

private:
    const std::string name_;
    const std::shared_ptr<Connection> connection_;
    std::optional<std::vector<std::uint8_t>> data_;
};

}  // namespace brenlow::ssh
