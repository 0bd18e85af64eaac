#pragma once
// What happened on a connection: a code (EventCodes), a source, a success flag and named
// attributes. Built by the code that fires it and handed to EventServiceImplementation; a
// listener receives it as const and may copy it.
#include <any>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/events/EventCodes.h"
#include "common/events/EventObject.h"
#include "common/events/ValueText.h"

namespace common::events {

class Event : public EventObject {
public:
    // An event with no attributes. The source as for EventObject.
    template <typename S>
    Event(S&& source, std::int32_t code, bool state)
        : EventObject(std::forward<S>(source)), code_(code), state_(state) {}
    // Successful exactly when `error` is null; a present error is kept as "THROWABLE".
    template <typename S>
    Event(S&& source, std::int32_t code, std::exception_ptr error)
        : EventObject(std::forward<S>(source)), code_(code), state_(error == nullptr) {
        if (error) addAttribute(EventCodes::ATTRIBUTE_THROWABLE, std::move(error));
    }

    std::int32_t getCode() const noexcept { return code_; }
    bool getState() const noexcept { return state_; }

    // Stores or replaces one attribute. Text (const char*, std::string_view) is kept as
    // std::string, a shared pointer to a kind of connection as
    // std::shared_ptr<common::ssh::Connection>, nullptr as an empty value; anything else as given.
    template <typename T>
    void addAttribute(std::string_view name, T&& value) {
        auto stored = detail::storeValue(std::forward<T>(value));
        attributes_.insert_or_assign(std::string(name), std::move(stored));
    }
    // As addAttribute, for a value the peer chose (a command line, request data): listeners get it,
    // the logs never show it.
    template <typename T>
    void addUnloggedAttribute(std::string_view name, T&& value) {
        addAttribute(name, std::forward<T>(value));
        unlogged_.insert(std::string(name));
    }
    // The attribute's value; empty when it is absent or was stored empty.
    std::any getAttribute(std::string_view name) const;
    // The attribute when it holds a T, else null; valid while the event lives and the attribute
    // is not replaced.
    template <typename T>
    const T* getAttributeAs(std::string_view name) const {
        auto it = attributes_.find(name);
        return it == attributes_.end() ? nullptr : std::any_cast<T>(&it->second.value);
    }
    bool hasAttribute(std::string_view name) const { return attributes_.find(name) != attributes_.end(); }

    // name=value for each attribute, separated by one space, in name order; "null" for an empty
    // value. The value of an attribute whose name marks a secret (a password, passphrase, token,
    // secret or private key), or that was added unlogged, shows as "***", since this text goes to
    // the logs.
    std::string logAttributes() const;

    // Whether an attribute of that name holds a secret, so that its value is never shown.
    static bool isSecretAttributeName(std::string_view name);

protected:
    std::string_view typeFullName() const override { return "common::events::Event"; }

private:
    std::map<std::string, detail::StoredValue, std::less<>> attributes_;
    std::set<std::string, std::less<>> unlogged_;
    std::int32_t code_;
    bool state_;
};

}  // namespace common::events
