/*
 * Turns errno values into fixed names with one switch, which the error_code overload also uses
 * once it has checked the category. The returned views refer to string literals and so never
 * dangle.
 */
#include "Platform/ErrorKind.hpp"

#include <cerrno>

namespace Tovra::Bridge::Platform {

std::string_view errorKindName(int errnum) noexcept {
    switch (errnum) {
    case ENOENT:
        return "NotFound";
    case ENOTDIR:
        return "NotADirectory";
    case EISDIR:
        return "IsADirectory";
    case EEXIST:
        return "AlreadyExists";
    case ENOTEMPTY:
        return "NotEmpty";
    case EACCES:
    case EPERM:
        return "AccessDenied";
    case EROFS:
        return "ReadOnlyFileSystem";
    case ENOSPC:
    case EDQUOT:
        return "DiskFull";
    case ENAMETOOLONG:
        return "PathTooLong";
    case ELOOP:
        return "SymbolicLink";
    case EBUSY:
    case ETXTBSY:
        return "Busy";
    case EMFILE:
    case ENFILE:
        return "TooManyOpenFiles";
    case EXDEV:
        return "CrossDevice";
    case EINVAL:
        return "InvalidArgument";
    case ENOMEM:
        return "OutOfMemory";
    // Zero lands here too, so a success code reads as "IoError".
    default:
        return "IoError";
    }
}

std::string_view errorKindName(const std::error_code& code) noexcept {
    // Only in these categories is the value an errno: a 2 from another category must not read as
    // "NotFound".
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
        return errorKindName(code.value());
    }
    return "IoError";
}

} // namespace Tovra::Bridge::Platform
