#pragma once

#include <stdexcept>
#include <string>

namespace Tovra::Bridge::Protocol {

// An error of JSON reading or writing: bad syntax, a value of the wrong kind for its
// member, an unknown member, an enumeration string outside its set, an undefined
// enumeration value. Readers of outside input turn it into an invalid-message result.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A broken rule inside the program, such as sending a record that breaks its checks.
class InvalidOperationError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

} // namespace Tovra::Bridge::Protocol
