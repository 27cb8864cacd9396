/*
 * Turns exceptions and Boost error codes into short text for the log.
 */
#include "Relay/FailureText.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Tovra::Bridge::Relay {

std::string ExceptionTypeName(const std::exception_ptr& failure) {
    try {
        // The pointer must not be null; rethrowing is the way to reach the exception's dynamic
        // type.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        int status = 0;
        // The demangled name is allocated with malloc, hence std::free. If demangling fails, the
        // raw name is used.
        std::unique_ptr<char, void (*)(void*)> name(
            abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
        return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
    } catch (...) {
        return "unknown";
    }
}

std::string ErrorText(const boost::system::error_code& error) {
    if (!error) return "no error code";
    // Asio's end-of-file error, for example, reads "asio.misc:2 End of file".
    return std::string(error.category().name()) + ":" + std::to_string(error.value()) + " " + error.message();
}

} // namespace Tovra::Bridge::Relay
