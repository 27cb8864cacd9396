#pragma once

#include <stdexcept>

namespace Tovra::Bridge::Storage {

// A state file of the data folder holds something the daemon cannot use: not JSON, not of the
// record's shape, or content that breaks the store's rules. The text names the file. When the
// JSON reader found the fault, its error is attached as the nested cause
// (std::throw_with_nested), so std::rethrow_if_nested reaches it.
class InvalidDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Tovra::Bridge::Storage
