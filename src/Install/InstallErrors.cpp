/*
 * Sorts a caught exception by rethrowing it and seeing which handler takes it; both functions need
 * a non-null pointer, and an InstallIoError, which has no error number, counts as a file failure
 * named "IoError".
 */
#include "Install/InstallErrors.hpp"

#include "Platform/ErrorKind.hpp"

#include <system_error>

namespace Tovra::Bridge::Install {

bool IsFileFailure(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error&) {
        return true;
    } catch (const InstallIoError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string FailureKindName(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return std::string(Platform::errorKindName(e.code()));
    } catch (...) {
        return "IoError";
    }
}

} // namespace Tovra::Bridge::Install
