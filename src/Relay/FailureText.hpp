#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <string>

namespace Tovra::Bridge::Relay {

// How a failure of the relay side reads in the log.

// The plain type name of an error ("unknown" for one that is no std::exception).
std::string ExceptionTypeName(const std::exception_ptr& failure);

// "category:value message" of an error code; "no error code" without one.
std::string ErrorText(const boost::system::error_code& error);

} // namespace Tovra::Bridge::Relay
