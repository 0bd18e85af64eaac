#pragma once
// The failure kinds that every layer shares. Each kind is a distinct type so that callers can
// tell them apart; a failure may carry another as its cause.
#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message = {}, std::exception_ptr cause = nullptr);
    // The failure this one wraps, or null.
    const std::exception_ptr& getCause() const noexcept { return cause_; }
    // The message as given; empty when the failure was raised without one.
    std::string getMessage() const { return what(); }

protected:
    void setCause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

private:
    std::exception_ptr cause_;
};

#define PLATFORM_EXCEPTION_KIND(Name, Base)                                                \
    class Name : public Base {                                                             \
    public:                                                                                \
        explicit Name(const std::string& message = {}, std::exception_ptr cause = nullptr) \
            : Base(message, std::move(cause)) {}                                           \
    };

PLATFORM_EXCEPTION_KIND(IOException, Exception)
PLATFORM_EXCEPTION_KIND(EOFException, IOException)
PLATFORM_EXCEPTION_KIND(UnsupportedEncodingException, IOException)
PLATFORM_EXCEPTION_KIND(FileNotFoundException, IOException)
PLATFORM_EXCEPTION_KIND(IllegalStateException, Exception)
PLATFORM_EXCEPTION_KIND(IllegalArgumentException, Exception)
// A value outside the range its type can hold, or text that is not a number.
PLATFORM_EXCEPTION_KIND(NumberFormatException, IllegalArgumentException)
PLATFORM_EXCEPTION_KIND(IndexOutOfBoundsException, Exception)
PLATFORM_EXCEPTION_KIND(NegativeArraySizeException, Exception)
PLATFORM_EXCEPTION_KIND(NullPointerException, Exception)
PLATFORM_EXCEPTION_KIND(ArithmeticException, Exception)
PLATFORM_EXCEPTION_KIND(UnsupportedOperationException, Exception)
// A blocking wait ended because another thread interrupted the waiting thread.
PLATFORM_EXCEPTION_KIND(InterruptedException, Exception)
// An executor that has been shut down refuses new work.
PLATFORM_EXCEPTION_KIND(RejectedExecutionException, Exception)
PLATFORM_EXCEPTION_KIND(TimeoutException, Exception)

#undef PLATFORM_EXCEPTION_KIND

// The readable, unqualified type name of a failure ("IOException", "SshException", "runtime_error").
std::string typeName(const std::exception& e);

// An I/O failure naming the failing call and the errno text: "open /x: No such file or directory".
[[noreturn]] void throwErrno(const std::string& call, int err);

}  // namespace platform
