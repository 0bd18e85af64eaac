#pragma once
// Sets (or, with none, removes) an environment variable for a scope and puts the earlier value
// back after it. Process-wide: tests that use it must not run it from several threads at once.
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/Environment.h"

namespace test_support {

class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), previous_(platform::getEnv(name_)) {
        set(value);
    }
    ~ScopedEnvironment() { set(previous_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace test_support
