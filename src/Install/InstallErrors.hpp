#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace Tovra::Bridge::Install {

// The source or target of an install is not usable as it is (a folder without the program, an
// install folder inside its source): nothing was changed.
class InvalidInstallOperation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file step failed in a way that has its own text (a busy staging folder, a swap that could not
// be undone); it counts among the input/output failures.
class InstallIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program files are in place (or untouched), but the browsers' host manifests were not
// written or changed.
class NativeRegistrationException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a failure is one of the file system's (missing rights included), which a retry or a
// plain message answers, as opposed to a fault of the program.
bool IsFileFailure(const std::exception_ptr& failure) noexcept;

// The short, fixed name of a file failure's kind ("AccessDenied", "Busy", ...), for texts that
// name it; "IoError" for a failure without an error number.
std::string FailureKindName(const std::exception_ptr& failure);

} // namespace Tovra::Bridge::Install
