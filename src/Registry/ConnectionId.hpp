#pragma once

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

namespace Tovra::Bridge::Registry {

// The id of one extension connection: a random 128-bit UUID drawn when the session is built.
using ConnectionId = boost::uuids::uuid;

// A fresh random (version 4) connection id.
ConnectionId NewConnectionId();

} // namespace Tovra::Bridge::Registry
