/*
 * Pins the fixed name that errorKindName gives for an errno value, passed either as a plain number
 * or as a system error code.
 */
#include "Platform/ErrorKind.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace Tovra::Bridge::Platform {
namespace {

// The names appear in texts that people and scripts read: they must not drift.
TEST(ErrorKindTest, NamesAreFixed) {
    const struct {
        int errnum;
        const char* name;
    } cases[] = {
        {ENOENT, "NotFound"},          {EACCES, "AccessDenied"},      {EPERM, "AccessDenied"},  {ENOSPC, "DiskFull"},
        {EDQUOT, "DiskFull"},          {EEXIST, "AlreadyExists"},     {EISDIR, "IsADirectory"}, {ELOOP, "SymbolicLink"},
        {ENAMETOOLONG, "PathTooLong"}, {EROFS, "ReadOnlyFileSystem"}, {EIO, "IoError"},         {EPIPE, "IoError"},
    };
    // Both overloads must agree on each value; EACCES and EPERM, for example, share one name.
    for (const auto& c : cases) {
        EXPECT_EQ(errorKindName(c.errnum), c.name) << c.errnum;
        EXPECT_EQ(errorKindName(std::error_code(c.errnum, std::system_category())), c.name) << c.errnum;
    }
    // This code belongs to the future category, so its number is no errno value and the general
    // name applies.
    EXPECT_EQ(errorKindName(std::make_error_code(std::future_errc::broken_promise)), "IoError");
}

} // namespace
} // namespace Tovra::Bridge::Platform
