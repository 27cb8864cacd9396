#pragma once

#include <string_view>
#include <system_error>

namespace Tovra::Bridge::Platform {

// Short, stable names for the kinds of operating-system errors, used wherever a text names the
// kind of a failure ("could not write the recording (DiskFull)"). The table is fixed: the names
// appear in answers and logs that people and scripts read, so they never change.
//
// errno value        name
// ENOENT             NotFound
// ENOTDIR            NotADirectory
// EISDIR             IsADirectory
// EEXIST             AlreadyExists
// ENOTEMPTY          NotEmpty
// EACCES, EPERM      AccessDenied
// EROFS              ReadOnlyFileSystem
// ENOSPC, EDQUOT     DiskFull
// ENAMETOOLONG       PathTooLong
// ELOOP              SymbolicLink      (a refused or looping symbolic link)
// EBUSY, ETXTBSY     Busy
// EMFILE, ENFILE     TooManyOpenFiles
// EXDEV              CrossDevice
// EINVAL             InvalidArgument
// ENOMEM             OutOfMemory
// EIO and all others IoError
std::string_view errorKindName(int errnum) noexcept;

// The same for an error code: codes of the generic and system categories map by their errno
// value; codes of any other category are IoError.
std::string_view errorKindName(const std::error_code& code) noexcept;

} // namespace Tovra::Bridge::Platform
